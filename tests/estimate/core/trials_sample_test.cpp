/*
 * Checks the two halves of an estimate: the encoded size of one chunk under a list of algorithms,
 * and the random sample of chunks drawn from a scanned file list. The trial tests pass a chunk's
 * bytes along with its file's size. Most list tests draw points from invented sizes with no files
 * on disk, while the TempTree tests write real files and read them back. An algorithm without a
 * usable form, or a chunk that cannot be read, shows up as an empty optional and leaves the other
 * results standing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "estimate/chunk_trials.h"
#include "estimate/est_core_read.h"
#include "estimate/file_list_sampler.h"
#include "estimate/level_estimator.h"

namespace vortle::estimate {
namespace {

namespace fs = std::filesystem;
using brimfold::Algorithm;

// The fixed seed gives the same bytes on each run. Noise like this leaves zlib nothing to shorten,
// which the trial tests use to reach the cases where compressing does not pay.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() /
           ("vortle-est-core-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its folder behind and process ids get reused, so old content is cleared
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes,
                    bool old = true) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement. It has
    // to be closed before utime, since a later flush would set the modification time back to now.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (old) {
      // The file state test shows that a file just written is refused as too young, so files are
      // dated far into the past unless a test asks otherwise.
      utimbuf t{1000000000, 1000000000};
      ::utime(path.c_str(), &t);
    }
    return path;
  }
  fs::path dir_;
};

TEST(ChunkTrials, InlineRule) {
  brimfold::CodecScratch scratch;
  const std::vector<Algorithm> algs = {Algorithm::stored(), Algorithm::zlib(6)};
  const std::vector<std::uint8_t> zeros3785(3785, 0), zeros3786(3786, 0);
  // Stored data costs one marker byte on top of the content: 3785 + 1 = 3786, the largest payload
  // that still fits inline.
  ChunkTrial a = encode_chunk_all_algorithms(zeros3785, 3785, algs, scratch);
  EXPECT_EQ(a.sizes[0], std::optional<std::uint64_t>(3786));
  ASSERT_TRUE(a.sizes[1]);
  EXPECT_LT(*a.sizes[1], 100u);
  ChunkTrial b = encode_chunk_all_algorithms(zeros3786, 3786, algs, scratch);
  EXPECT_FALSE(b.sizes[0]);  // stored does not fit inline
  EXPECT_TRUE(b.sizes[1]);
  // Timings come one per algorithm, also for the one that has no size.
  ASSERT_EQ(b.seconds.size(), 2u);
  // Random data does not shrink: no inline form at all.
  ChunkTrial c = encode_chunk_all_algorithms(random_bytes(3000, 1), 3000, algs, scratch);
  EXPECT_EQ(c.sizes[0], std::optional<std::uint64_t>(3001));
  EXPECT_FALSE(c.sizes[1]);
}

TEST(ChunkTrials, ChunkedRule) {
  brimfold::CodecScratch scratch;
  const std::vector<Algorithm> algs = {Algorithm::stored(), Algorithm::zlib(6)};
  // 3787 bytes already take the chunked rule: random data costs its marker byte.
  ChunkTrial r = encode_chunk_all_algorithms(random_bytes(3787, 2), 3787, algs, scratch);
  EXPECT_EQ(r.sizes[0], std::optional<std::uint64_t>(3788));
  EXPECT_EQ(r.sizes[1], std::optional<std::uint64_t>(3788));
  // A full chunk stored: 65537; two pieces of one chunk: one marker each.
  ChunkTrial full =
      encode_chunk_all_algorithms(std::vector<std::uint8_t>(65536, 7), 1 << 20, algs, scratch);
  EXPECT_EQ(full.sizes[0], std::optional<std::uint64_t>(65537));
  EXPECT_LT(*full.sizes[1], 1000u);
  // 65537 bytes split into pieces of 65536 and 1. Neither shrinks, so each is kept raw behind its
  // own marker: 65537 + 2 = 65539 for both algorithms.
  ChunkTrial two = encode_chunk_all_algorithms(random_bytes(65537, 3), 1 << 20, algs, scratch);
  EXPECT_EQ(two.sizes[0], std::optional<std::uint64_t>(65539));
  EXPECT_EQ(two.sizes[1], std::optional<std::uint64_t>(65539));
  // No bytes read: size 0 for every algorithm.
  ChunkTrial empty = encode_chunk_all_algorithms({}, 5000, algs, scratch);
  // These are optionals holding zero, which differ from the empty optional of an algorithm that
  // has no usable form.
  EXPECT_EQ(empty.sizes, (std::vector<std::optional<std::uint64_t>>{0, 0}));
}

TEST_F(TempTree, BatchInJobOrderAndUnreadableChunks) {
  std::vector<ChunkJob> jobs;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 4096 to 43096, so each file is a single chunk, and the differing lengths
    // would reveal results that came back out of order.
    const std::size_t size = 4096 + 1000u * i;
    const std::string path =
        write("f" + std::to_string(i), std::vector<std::uint8_t>(size, 'a' + i % 20));
    jobs.push_back({path, static_cast<std::uint64_t>(100 + i), size, 0, size});
  }
  const std::string shortened = write("short", std::vector<std::uint8_t>(1000, 1));
  // The job asks for 65536 bytes where only 1000 exist. A short read makes the whole chunk
  // unreadable; the part that was there is not encoded.
  jobs.push_back({shortened, 7, 70000, 0, 65536});  // truncated after the walk
  jobs.push_back({(dir_ / "gone").string(), 8, 5000, 0, 5000});
  const std::vector<Algorithm> algs = {Algorithm::zlib(6), Algorithm::stored()};
  const auto results = encode_sample_chunks(jobs, algs);
  ASSERT_EQ(results.size(), jobs.size());
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(results[i].chunk, jobs[i].chunk);
    ASSERT_TRUE(results[i].data);
    EXPECT_EQ(results[i].data->size(), jobs[i].length);
    EXPECT_EQ(results[i].sizes[1], std::optional<std::uint64_t>(jobs[i].length + 1));
  }
  for (std::size_t i = 40; i < 42; ++i) {
    EXPECT_EQ(results[i].chunk, jobs[i].chunk);
    EXPECT_FALSE(results[i].data);
    // A failed job still has one slot per algorithm, so callers can index sizes and seconds
    // without looking at data first.
    EXPECT_EQ(results[i].sizes,
              (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(results[i].seconds, (std::vector<double>{0, 0}));
  }
}

TEST_F(TempTree, ReadFileRange) {
  const auto bytes = random_bytes(10000, 4);
  const std::string path = write("r", bytes);
  auto mid = read_file_range(path, 100, 200);
  ASSERT_TRUE(mid);
  EXPECT_TRUE(std::equal(mid->begin(), mid->end(), bytes.begin() + 100));
  // 9000 + 1000 ends exactly at the end of the file and succeeds; one byte more fails instead of
  // returning a shorter range.
  EXPECT_TRUE(read_file_range(path, 9000, 1000));
  EXPECT_FALSE(read_file_range(path, 9000, 1001));
  EXPECT_FALSE(read_file_range((dir_ / "none").string(), 0, 1));
}

TEST_F(TempTree, SampledFileState) {
  const std::string path = write("data", std::vector<std::uint8_t>(100000, 'x'));
  brimfold::EngineOptions o = make_estimate_config(false, std::nullopt).engine_options;
  o.check_open_files = false;
  auto state = sampled_file_state(path, 100000, o);
  ASSERT_TRUE(state);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(state->data_size, 100000u);
  EXPECT_EQ(state->budget, 100000u);
  // st_blocks counts units of 512 bytes whatever st_blksize says, hence the fixed factor.
  EXPECT_EQ(state->allocated_now, static_cast<std::uint64_t>(st.st_blocks) * 512);
  EXPECT_EQ(state->block_size, st.st_blksize);
  o.ratio = 0.5;
  // The budget is the ratio applied to the data size: 0.5 * 100000 = 50000.
  EXPECT_EQ(sampled_file_state(path, 100000, o)->budget, 50000u);

  // Files the engine would refuse: too young, missing.
  const std::string young = write("young", std::vector<std::uint8_t>(100000, 'x'), false);
  EXPECT_FALSE(sampled_file_state(young, 100000, o));
  EXPECT_FALSE(sampled_file_state((dir_ / "none").string(), 100000, o));
  // The explicit length 3 keeps the zero byte inside the string. A C path would end there and name
  // the file "a" instead.
  EXPECT_FALSE(xattr_size(std::string("a\0b", 3), "com.apple.decmpfs"));
  EXPECT_FALSE(xattr_size(path, "com.apple.decmpfs"));
}

// Builds a scan list by hand, creating no files. Names sit end to end in one string without
// separators, so an entry carries the start and the length of its name: with f0 and f1 before it,
// f2 starts at 4 and is 2 long.
scan::ScanList make_list(const std::string& dir, const std::vector<std::uint64_t>& sizes) {
  scan::ScanList list;
  list.dirs.push_back(dir);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    list.entries.push_back(
        {list.names.size(), sizes[i], 0, static_cast<std::uint32_t>(name.size())});
    list.names += name;
  }
  return list;
}

TEST(FileListSample, EmptyOrIneligibleLists) {
  const EstimateConfig c = make_estimate_config(false, std::nullopt);
  std::atomic<bool> cancel{false};
  // No files at all, files just under the 4096 byte minimum, and one of 4294967297 bytes. A list
  // with nothing eligible gives an empty sample, not an error.
  for (const auto& sizes : {std::vector<std::uint64_t>{}, {100, 4095}, {0x100000001ULL}}) {
    auto s = draw_sample(make_list("/nowhere", sizes), c, cancel);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->items.empty());
    EXPECT_TRUE(s->chunks.empty());
    EXPECT_TRUE(s->points.empty());
    EXPECT_EQ(s->eligible_bytes, 0u);
  }
}

TEST(FileListSample, OneSmallFileStopsAtThePointLimit) {
  const auto s = draw_sample_points(make_list("/d", {100, 10000, 50}),
                                    make_estimate_config(false, std::nullopt));
  EXPECT_EQ(s.eligible_bytes, 10000u);
  ASSERT_EQ(s.items.size(), 1u);
  // Only eligible files become items, so item 0 is the list's second entry. Chunks refer to files
  // by item index, not by list index.
  EXPECT_EQ(s.items[0], (SampleItem{"/d/f1", 10000}));
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].offset, 0u);
  EXPECT_EQ(loaded_chunk_length(s, s.chunks[0]), 10000u);
  // Points landing in a chunk already drawn add no bytes, so this sample stays at 10000 bytes and
  // only the point limit can end it.
  EXPECT_EQ(s.points.size(), 4096u);
}

TEST(FileListSample, ChunkOffsetsAndFileBoundaries) {
  const EstimateConfig c = make_estimate_config(false, std::nullopt);
  const auto exact = draw_sample_points(make_list("/d", {65536}), c);
  ASSERT_EQ(exact.chunks.size(), 1u);
  // The second chunk holds a single byte of the 65537, so the draws may or may not hit it; both
  // outcomes are accepted.
  const auto over = draw_sample_points(make_list("/d", {65537}), c);
  ASSERT_GE(over.chunks.size(), 1u);
  ASSERT_LE(over.chunks.size(), 2u);
  for (const auto& ch : over.chunks) {
    EXPECT_TRUE(ch.offset == 0 || ch.offset == 65536);
    EXPECT_EQ(loaded_chunk_length(over, ch), ch.offset == 0 ? 65536u : 1u);
  }
  // A position on a file's first byte belongs to that file: three one-byte files are all hit.
  EstimateConfig ones = c;
  // With the normal minimum the one-byte files would be ineligible and the sample empty.
  ones.engine_options.min_size = 1;
  const auto tiny = draw_sample_points(make_list("/d", {1, 1, 1}), ones);
  EXPECT_EQ(tiny.items.size(), 3u);
  EXPECT_EQ(tiny.chunks.size(), 3u);
  EXPECT_EQ(tiny.points.size(), 4096u);
  // Many files: every point's chunk lies inside its file.
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 500; ++i) sizes.push_back(4096 + 7919u * i);
  const auto many = draw_sample_points(make_list("/d", sizes), c);
  for (const auto& ch : many.chunks) EXPECT_LT(ch.offset, many.items[ch.file].size);
  EXPECT_LE(many.points.size(), 4096u);
}

TEST(FileListSample, ByteLimitEndsTheDraws) {
  const EstimateConfig c = make_estimate_config(false, std::nullopt);
  // Eight files of 64 MiB hold 8192 full chunks, far more than the 33554432 byte limit, which 512
  // chunks reach.
  const auto s = draw_sample_points(make_list("/d", std::vector<std::uint64_t>(8, 64u << 20)), c);
  std::uint64_t bytes = 0;
  for (const auto& ch : s.chunks) bytes += loaded_chunk_length(s, ch);
  // The chunk that reaches the limit is kept whole, so the total may pass it, but by less than one
  // chunk.
  EXPECT_GE(bytes, 33554432u);
  EXPECT_LT(bytes, 33554432u + 65536u);
  EXPECT_LT(s.points.size(), 4096u);
  // Deterministic.
  const auto again =
      draw_sample_points(make_list("/d", std::vector<std::uint64_t>(8, 64u << 20)), c);
  EXPECT_EQ(s.points, again.points);
  EXPECT_EQ(s.items, again.items);
}

TEST_F(TempTree, DrawReadsAndCancels) {
  const auto a = random_bytes(200000, 5);
  write("f0", a);
  write("f1", std::vector<std::uint8_t>(5000, 9));
  const scan::ScanList list = make_list(dir_.string(), {200000, 5000, 70000});  // f2 is missing
  const EstimateConfig c = make_estimate_config(false, std::nullopt);
  std::atomic<bool> cancel{false};
  auto s = draw_sample(list, c, cancel);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->eligible_bytes, 275000u);
  bool saw_missing = false;
  for (const auto& ch : s->chunks) {
    const SampleItem& item = s->items[ch.file];
    if (item.path.ends_with("f2")) {
      // A file that vanished after the scan still counts in the eligible bytes and keeps its
      // chunks; they just carry no data.
      EXPECT_FALSE(ch.data);
      saw_missing = true;
      continue;
    }
    ASSERT_TRUE(ch.data) << item.path;
    EXPECT_EQ(ch.data->size(), loaded_chunk_length(*s, ch));
    if (item.path.ends_with("f0")) {
      EXPECT_TRUE(
          std::equal(ch.data->begin(), ch.data->end(), a.begin() + static_cast<long>(ch.offset)));
    }
  }
  EXPECT_TRUE(saw_missing);

  cancel = true;
  auto cancelled = draw_sample(list, c, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), estimate_cancelled());
  // Reads skip everything once the flag is set.
  FinishedSample points = draw_sample_points(list, c);
  read_sample_chunks(points.chunks, points.items, 65536, cancel);
  for (const auto& ch : points.chunks) EXPECT_FALSE(ch.data);
}

}  // namespace
}  // namespace vortle::estimate
