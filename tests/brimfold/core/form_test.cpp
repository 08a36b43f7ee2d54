/*
 * Tests how a file becomes its compressed form under a byte budget. The build step answers with a
 * small inline attribute, a verdict that compression does not pay, or a plan that already holds
 * the encoded sample chunks. The write step consumes that answer, encodes the remaining chunks and
 * puts them in the resource fork through a sink. The tests follow this path through budgets, exact
 * layout, batching, cancellation and a shrinking file, and end with forms read back by the
 * platform. A fixture gives each test its own temporary folder.
 */
#include "brimfold/src/form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clonefile.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_data.h"

namespace vortle::brimfold {
namespace {

using A = Algorithm;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kChunk = 65536;

// For the resource file's own fields, which are big-endian. The caller must ensure that four bytes
// exist from `at`. Each cast precedes its shift, because a byte promotes to int and 0x80 << 24
// does not fit there.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// For the attribute header and the chunk tables, which are little-endian even inside the
// big-endian resource file.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/var/tmp/vortle-form-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The platform's files must be in place for these tests.
    write_file("probe", Bytes(1));
    auto f = platform::open((dir_ / "probe").c_str(), O_RDONLY);
    // Only ENOSYS skips; after another error the test runs and fails where it uses the file.
    if (!f && f.error() == ENOSYS) GTEST_SKIP() << "platform file layer not implemented yet";
  }
  // Runs after a skipped SetUp too, so the folder with the probe file is removed in that case as
  // well.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const Bytes& data) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the path.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p.string();
  }

  SourceFile source(const std::string& path) {
    auto f = platform::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    EXPECT_TRUE(f.has_value());
    // The size is a snapshot taken at open; a file truncated afterwards still carries the old size
    // in its SourceFile.
    auto st = f->fstat();
    EXPECT_TRUE(st.has_value());
    return SourceFile{*st, std::move(*f)};
  }

  Bytes read_fork(const std::string& path) {
    const std::string fork = path + format::kResourceForkSuffix;
    auto f = platform::open(fork.c_str(), O_RDONLY);
    EXPECT_TRUE(f.has_value());
    auto st = f->fstat();
    Bytes b(static_cast<std::size_t>(st->st_size));
    // An error counts as 0 bytes read, so it fails the comparison for a fork that is not empty.
    EXPECT_EQ(f->pread(b.data(), b.size(), 0).value_or(0), b.size());
    return b;
  }

  std::filesystem::path dir_;
};

TEST(Probing, IndicesOfA100MiBFileAndSmallFiles) {
  // 0x500000 bytes are 80 chunks of 65536, so 1600 chunks are sampled at every 20th index: 0, 20,
  // 40 and so on to 1580.
  const auto idx = probe_indices_for(1600, 0x500000);
  ASSERT_EQ(idx.size(), 80u);
  for (std::size_t j = 0; j < idx.size(); ++j) EXPECT_EQ(idx[j], 20 * j);
  EXPECT_EQ(probe_indices_for(16, 0x500000).size(), 16u);               // all probed
  EXPECT_EQ(probe_indices_for(5, 0), (std::vector<std::uint64_t>{0}));  // at least one
  // 65537 bytes round up to two chunks, spaced 100 / 2 = 50 apart.
  EXPECT_EQ(probe_indices_for(100, 65537), (std::vector<std::uint64_t>{0, 50}));
  const auto ranges = chunk_ranges(65537);
  ASSERT_EQ(ranges.size(), 2u);
  // Ranges are half-open, so the second chunk holds the single byte 65536.
  EXPECT_EQ(ranges[1], (ChunkRange{65536, 65537}));
  EXPECT_EQ(chunk_ranges(65536).size(), 1u);
}

// Converting a negative, NaN or too large double straight to an unsigned integer is undefined, so
// these cases must be settled before the conversion.
TEST(Probing, ScaledBudgetSaturates) {
  EXPECT_EQ(scaled_budget(1.0, 100), 100u);
  EXPECT_EQ(scaled_budget(-1.0, 100), 0u);
  EXPECT_EQ(scaled_budget(std::nan(""), 100), 0u);
  EXPECT_EQ(scaled_budget(1e30, 100), UINT64_MAX);
}

TEST_F(FormTest, StoredInlineNeedsHeaderAndMarkerInTheBudget) {
  const Bytes data = testing::random_bytes(100);
  const auto path = write_file("small", data);
  EngineOptions o;
  o.candidates = {A::stored()};
  ProgressTracker t;
  // The form takes 16 header bytes, 1 marker byte and 100 data bytes, 117 in all. A budget of 116
  // is one short, and 117 shows that the limit itself is allowed.
  auto f116 = build_compressed_form(source(path), o, 116, t);
  ASSERT_TRUE(f116);
  EXPECT_TRUE(std::holds_alternative<NotWorthwhile>(*f116));
  auto f117 = build_compressed_form(source(path), o, 117, t);
  ASSERT_TRUE(f117);
  const auto* form = std::get_if<InlineForm>(&*f117);
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->attr.size(), 117u);
  EXPECT_EQ(le32(form->attr, 4), 9u);  // stored inline type
  EXPECT_EQ(form->attr[16], 0xCC);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), form->attr.end() - 100));
}

TEST_F(FormTest, RandomSmallFileWithLevelNineIsNotWorthwhile) {
  const auto path = write_file("rand", testing::random_bytes(3000));
  ProgressTracker t;
  // A budget of 1 MiB cannot be what refuses 3000 bytes, so the refusal comes from data that does
  // not shrink.
  auto f = build_compressed_form(source(path), level_options(9, false), 1 << 20, t);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<NotWorthwhile>(*f));
}

TEST_F(FormTest, AllProbedFilePlanCostIsTheWrittenForm) {
  const Bytes data = testing::text_bytes(1 << 20);
  const auto path = write_file("mib", data);
  EngineOptions o;
  o.candidates = {A::vemra_lz4(0), A::zlib(6)};
  FileProgress p;
  ProgressTracker t(&p);
  auto built = build_compressed_form(source(path), o, data.size(), t);
  ASSERT_TRUE(built);
  const auto* plan = std::get_if<ChunkedPlan>(&*built);
  ASSERT_NE(plan, nullptr);
  // 1 MiB is 16 chunks, and all of them are sampled, so the plan's cost is exact and not a partial
  // sum.
  EXPECT_EQ(plan->chunk_count, 16u);
  EXPECT_EQ(plan->probe_indices.size(), 16u);
  EXPECT_EQ(plan->probe_bytes, data.size());
  EXPECT_EQ(p.bytes_done.load(), data.size());
  // Copied now because the write below moves the plan away.
  const std::uint64_t cost = plan->cost;
  const A algo = plan->algorithm;

  ForkSink sink(path + format::kResourceForkSuffix);
  auto written = write_resource_fork_form(std::move(*built), source(path), data.size(), t, sink);
  ASSERT_TRUE(written) << written.error().to_string();
  const auto* fork = std::get_if<ForkForm>(&*written);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->algorithm, algo);
  // The cost counts the 16-byte attribute header as well as the fork.
  EXPECT_EQ(cost, 16 + fork->fork_length);
  EXPECT_EQ(p.bytes_done.load(), data.size());  // nothing encoded again
  EXPECT_FALSE(sink.descriptor.has_value());
  EXPECT_EQ(read_fork(path).size(), fork->fork_length);
}

TEST_F(FormTest, ZlibForkOfOneChunkHasTheResourceFileLayout) {
  const Bytes data = testing::text_bytes(10000);
  const auto path = write_file("z", data);
  EngineOptions o;
  o.candidates = {A::zlib(6)};
  ProgressTracker t;
  auto built = build_compressed_form(source(path), o, data.size(), t);
  ASSERT_TRUE(built);
  ASSERT_TRUE(std::holds_alternative<ChunkedPlan>(*built));
  // The encoded length must be read before the plan is moved into the writer.
  const std::uint32_t L =
      static_cast<std::uint32_t>(std::get<ChunkedPlan>(*built).probe_results[0].size());
  ForkSink sink(path + format::kResourceForkSuffix);
  auto written = write_resource_fork_form(std::move(*built), source(path), data.size(), t, sink);
  ASSERT_TRUE(written);
  const auto& ff = std::get<ForkForm>(*written);
  EXPECT_EQ(le32(Bytes(ff.header.begin(), ff.header.end()), 4), 4u);  // zlib fork type

  const Bytes b = read_fork(path);
  // The chunk data starts at 272: 256 bytes of resource header, 4 of data length, 4 of chunk count
  // and 8 for the one table entry. The map follows the L data bytes.
  const std::uint32_t M = 272 + L;
  ASSERT_EQ(b.size(), M + 50);
  // The four header fields are the data offset, map offset, data length and map length.
  EXPECT_EQ(be32(b, 0), 256u);
  EXPECT_EQ(be32(b, 4), M);
  EXPECT_EQ(be32(b, 8), M - 256);
  EXPECT_EQ(be32(b, 12), 50u);
  for (int i = 16; i < 256; ++i) ASSERT_EQ(b[i], 0) << i;
  // This length does not count its own 4 bytes: M - 256 - 4 = M - 260.
  EXPECT_EQ(be32(b, 256), M - 260);
  EXPECT_EQ(le32(b, 260), 1u);
  // Chunk offsets count from the chunk count at 260, so 12 points to 260 + 12 = 272.
  EXPECT_EQ(le32(b, 264), 12u);
  EXPECT_EQ(le32(b, 268), L);
  const Bytes map(b.begin() + M, b.end());
  // The map is compared whole, so each byte not set below must be 0.
  Bytes want(50, 0);
  want[25] = 0x1C;
  want[27] = 0x32;
  want[30] = 'c', want[31] = 'm', want[32] = 'p', want[33] = 'f';
  want[37] = 0x0A;
  want[39] = 1;
  want[40] = 0xFF, want[41] = 0xFF;
  EXPECT_EQ(map, want);
  EXPECT_EQ(testing::decode_stored(A::zlib(6), Bytes(b.begin() + 272, b.begin() + M), data.size()),
            data);
}

// 64 MiB + 1 byte: 1025 chunks in batches of 512, 512 and 1. The running total is checked after
// every batch, so a budget that fits exactly the first k batches writes exactly their chunks.
TEST_F(FormTest, LargeFileIsWrittenInBatchesOf512) {
  // Highly compressible chunks keep the forks small and the test fast.
  const Bytes chunk = testing::periodic_bytes(kChunk, 251);
  Bytes data;
  data.reserve(1025 * kChunk);
  for (int i = 0; i < 1024; ++i) data.insert(data.end(), chunk.begin(), chunk.end());
  // A lone byte cannot shrink, so the last chunk is stored as a marker and the byte, 2 bytes in
  // all.
  data.push_back('!');
  const auto path = write_file("big", data);
  const A algo = A::vemra_lz4(0);
  EngineOptions o;
  o.candidates = {algo};

  // All 1024 full chunks are identical, so each encodes to E bytes and the totals below are plain
  // products.
  const std::uint64_t E = stored_chunk(chunk, algo).size();
  ASSERT_LT(E, kChunk);
  const auto probes = probe_indices_for(1025, o.probe_span);
  auto probes_below = [&](std::uint64_t end) {
    return std::uint64_t(
        std::count_if(probes.begin(), probes.end(), [&](std::uint64_t i) { return i < end; }));
  };
  ASSERT_LT(probes.back(), 1024u);  // the last chunk is encoded in the third batch
  // What the plan knows before writing: 16 header bytes, a table of 1025 chunk starts plus one end
  // offset at 4 bytes each, and the chunks already encoded as samples. The fixed part is 16 + 4100
  // + 4 = 4120.
  const std::uint64_t cost = 16 + 4 * 1025 + 4 + probes.size() * E;
  // Samples are already in the cost, so the first batch adds E only for those of its 512 chunks
  // that were not sampled.
  const std::uint64_t after1 = cost + (512 - probes_below(512)) * E;
  // No sample is the last chunk, so after two batches all samples lie among the 1024 full chunks,
  // and the rest add E each.
  const std::uint64_t after2 = cost + (1024 - probes.size()) * E;
  const std::uint64_t after3 = after2 + 2;

  struct Case {
    std::uint64_t budget;
    std::size_t written;
    bool done;
  };
  // One byte below after1 writes nothing, so the total is checked before a batch reaches the fork.
  // With after1 the first batch fits and the second does not; with after2 only the last 2 bytes
  // are too many.
  for (const Case c : {Case{after1 - 1, 0, false}, Case{after1, 512, false},
                       Case{after2, 1024, false}, Case{after3, 1025, true}}) {
    ProgressTracker t;
    auto built = build_compressed_form(source(path), o, c.budget, t);
    ASSERT_TRUE(built);
    ASSERT_TRUE(std::holds_alternative<ChunkedPlan>(*built));
    EXPECT_EQ(std::get<ChunkedPlan>(*built).cost, cost);
    ForkSink sink(path + format::kResourceForkSuffix);
    auto w = write_resource_fork_form(std::move(*built), source(path), c.budget, t, sink);
    ASSERT_TRUE(w);
    EXPECT_EQ(sink.chunk_lengths.size(), c.written) << c.budget;
    EXPECT_EQ(std::holds_alternative<ForkForm>(*w), c.done);
    if (!c.done) {
      EXPECT_TRUE(std::holds_alternative<NotWorthwhile>(*w));
      continue;
    }
    EXPECT_EQ(std::get<ForkForm>(*w).fork_length + 16, after3);
    const Bytes fork = read_fork(path);
    // The table sits at the start of the fork with 4 bytes per entry: entry 1024 is where the last
    // chunk starts, and entry 1025 is the end of the fork.
    const std::uint32_t last = le32(fork, 4 * 1024);
    ASSERT_EQ(le32(fork, 4 * 1025), fork.size());
    ASSERT_EQ(fork.size() - last, 2u);
    EXPECT_EQ(fork[last], 0xFF);
    EXPECT_EQ(fork[last + 1], '!');
  }

  // Cancelled while the batches are being encoded: the writer stops with Cancelled, and only
  // whole batches that were finished before it noticed are on disk.
  FileProgress p;
  ProgressTracker t(&p);
  auto built = build_compressed_form(source(path), o, after3, t);
  ASSERT_TRUE(built);
  // The build already counted the samples, so the watcher compares with this value to notice the
  // writer's first progress.
  const std::uint64_t probed = p.bytes_done.load();
  // Lets the watcher leave its loop if the writer returns without progress; otherwise the join
  // would hang. It must be set before the join.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (p.bytes_done.load() == probed && !finished) std::this_thread::yield();
    p.cancelled = true;
  });
  ForkSink sink(path + format::kResourceForkSuffix);
  auto w = write_resource_fork_form(std::move(*built), source(path), after3, t, sink);
  finished = true;
  watcher.join();
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*w));
  // 0, 512 and 1024 pass, while a partly written batch would leave a remainder.
  EXPECT_EQ(sink.chunk_lengths.size() % 512, 0u);
  EXPECT_LT(sink.chunk_lengths.size(), 1025u);
}

TEST_F(FormTest, CancellationDuringABatchStopsBeforeAnyChunkIsWritten) {
  const Bytes chunk = testing::text_bytes(kChunk);
  Bytes data;
  for (int i = 0; i < 200; ++i) data.insert(data.end(), chunk.begin(), chunk.end());
  const auto path = write_file("cancel", data);
  EngineOptions o;
  o.candidates = {A::vemra_lz4(0)};
  FileProgress p;
  ProgressTracker t(&p);
  auto built = build_compressed_form(source(path), o, data.size(), t);
  ASSERT_TRUE(built);
  ASSERT_TRUE(std::holds_alternative<ChunkedPlan>(*built));
  // Raised between build and write, so the writer meets it in its first batch, which holds all 200
  // chunks. The sink must then have no chunk and no open descriptor.
  p.cancelled = true;
  ForkSink sink(path + format::kResourceForkSuffix);
  auto w = write_resource_fork_form(std::move(*built), source(path), data.size(), t, sink);
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(*w));
  EXPECT_TRUE(sink.chunk_lengths.empty());
  EXPECT_FALSE(sink.descriptor.has_value());
}

TEST_F(FormTest, StoredOnlyLargeFileNeverPays) {
  const auto path = write_file("stored", testing::text_bytes(100000));
  EngineOptions o;
  o.candidates = {A::stored()};
  ProgressTracker t;
  // The 1 GiB budget cannot be the reason for the refusal. The ratio stays at its default here;
  // the round-trip test below gets a stored fork written with a ratio of 2.0.
  auto f = build_compressed_form(source(path), o, 1 << 30, t);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<NotWorthwhile>(*f));
}

TEST_F(FormTest, ShrunkFileIsAnUnexpectedEnd) {
  const auto path = write_file("shrink", testing::text_bytes(100000));
  SourceFile src = source(path);
  // The recorded size stays 100000. The first chunk is still complete, but the second expects
  // 34464 bytes and finds 70000 - 65536 = 4464.
  ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
  EngineOptions o;
  o.candidates = {A::zlib(1)};
  ProgressTracker t;
  auto f = build_compressed_form(src, o, 1 << 30, t);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(f.error().to_string(), "failed to fill whole buffer");
}

// The forms, applied by hand to a clone, read back as the original through the kernel's reader.
TEST_F(FormTest, WrittenFormsReadBackThroughThePlatformReader) {
  struct Case {
    A algo;
    std::size_t size;
    double ratio;
  };
  // Stored forms are larger than their data, 3017 bytes for 3000, so those cases need a ratio
  // above 1. The small sizes lead to inline forms and the large ones to forks.
  const std::vector<Case> cases = {
      {A::stored(), 3000, 2.0},       {A::stored(), 200000, 2.0},   {A::zlib(1), 300000, 1.0},
      {A::zlib(6), 3000, 1.0},        {A::zlib(12), 140000, 1.0},   {A::vemra_lz4(0), 300000, 1.0},
      {A::vemra_lz4(9), 140000, 1.0}, {A::vemra_lz4(0), 3500, 1.0}, {A::lz4(), 200000, 1.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.algo) + " " + std::to_string(c.size));
    const Bytes data = testing::text_bytes(c.size, 11 + n);
    const auto orig = write_file("orig" + std::to_string(n), data);
    // The counter moves on only here, so an original and its clone share a number.
    const auto clone = (dir_ / ("clone" + std::to_string(n++))).string();
    ASSERT_TRUE(platform::clonefile(orig.c_str(), clone.c_str(), platform::CLONE_NOFOLLOW));
    EngineOptions o;
    o.candidates = {c.algo};
    o.ratio = c.ratio;
    const std::uint64_t budget = scaled_budget(c.ratio, c.size);
    ProgressTracker t;
    auto built = build_compressed_form(source(orig), o, budget, t);
    ASSERT_TRUE(built);
    ForkSink sink(clone + format::kResourceForkSuffix);
    // The writer takes whatever the build returned, so an inline form passes through it as well,
    // and the result tells which attribute to set.
    auto w = write_resource_fork_form(std::move(*built), source(orig), budget, t, sink);
    ASSERT_TRUE(w);
    Bytes attr;
    if (const auto* f = std::get_if<InlineForm>(&*w)) {
      attr = f->attr;
    } else {
      const auto* ff = std::get_if<ForkForm>(&*w);
      ASSERT_NE(ff, nullptr);
      attr.assign(ff->header.begin(), ff->header.end());
    }
    ASSERT_TRUE(platform::setxattr(clone.c_str(), format::kDecmpfsXattr, attr.data(), attr.size(),
                                   0, platform::XATTR_NOFOLLOW));
    {
      // The inner scope closes the descriptor before the compressed flag is set.
      auto f = platform::open(clone.c_str(), O_WRONLY);
      ASSERT_TRUE(f);
      // With the plain data gone, a correct read can only come from the compressed form.
      ASSERT_TRUE(f->ftruncate(0));
    }
    ASSERT_TRUE(platform::lchflags(clone.c_str(), platform::UF_COMPRESSED));
    auto st = platform::lstat(clone.c_str());
    ASSERT_TRUE(st);
    // The data was cut to 0 bytes, so the original size reported here comes from the attribute's
    // header.
    EXPECT_EQ(std::uint64_t(st->st_size), c.size);
    auto f = platform::open(clone.c_str(), O_RDONLY);
    ASSERT_TRUE(f);
    // Ten spare bytes expose a reader that returns more than the original.
    Bytes back(c.size + 10);
    std::size_t got = 0;
    while (got < back.size()) {
      auto r = f->pread(back.data() + got, back.size() - got, got);
      ASSERT_TRUE(r) << r.error();
      // Short reads are allowed; only a read of 0 bytes marks the end.
      if (*r == 0) break;
      got += *r;
    }
    back.resize(got);
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace vortle::brimfold
