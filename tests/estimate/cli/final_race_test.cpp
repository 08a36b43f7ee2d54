/*
 * Exercises the last step of the estimate, in which sampled chunks are cut into units, raced
 * through candidate compressors and turned into predicted savings and time. The earlier tests
 * hand-build a FinishedSample or plain unit lists and check one stage at a time: splitting,
 * timing, summing, usability and errors. The last two work on real files in a TempTree, one
 * through read_sample_chunks and race_level, the other through a live sampler that is fed, closed
 * and then finished, in that order.
 */
#include "estimate/final_race.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli_fixture.h"
#include "estimate/sampler.h"

namespace vortle::estimate {
namespace {

using testing::TempTree;
using namespace std::chrono_literals;

// Leaves chunks, points and eligible_bytes for the test to fill in, since the stages under test
// need different parts of them.
FinishedSample sample_of(std::vector<SampleItem> items) {
  FinishedSample s;
  s.config = make_estimate_config(false, std::nullopt);
  s.items = std::move(items);
  return s;
}

// `file` is an index into the sample's items. The data is present even for zero bytes, which
// differs from a chunk that was never read and has no data at all.
LoadedChunk chunk_with(std::uint64_t file, std::size_t bytes, std::uint64_t offset = 0) {
  LoadedChunk c;
  c.file = file;
  c.offset = offset;
  c.data = std::vector<std::uint8_t>(bytes, 7);
  return c;
}

// A unit is a chunk index with a begin and an exclusive end inside that chunk's data, so the file
// offset does not enter it. The 65537-byte chunk at offset 65536 gives {1, 0, 65536} and the
// one-byte unit {1, 65536, 65537}.
TEST(FinalRace, UnitsFollowTheStoredForm) {
  FinishedSample s = sample_of({{"/big", 200000}, {"/small", 3786}, {"/nostate", 100000}});
  s.chunks.push_back(chunk_with(0, 65536));
  s.chunks.push_back(chunk_with(0, 65537, 65536));
  s.chunks.push_back(chunk_with(1, 3786));
  s.chunks.push_back(chunk_with(2, 1000));  // its file has no state: no unit
  LoadedChunk unread;
  unread.file = 0;
  s.chunks.push_back(unread);            // no bytes: no unit
  s.chunks.push_back(chunk_with(0, 0));  // resource-fork form, no bytes read: no unit
  FileStateMap states{{0, SampledFileState{}}, {1, SampledFileState{}}, {2, std::nullopt}};
  EXPECT_EQ(race_units(s, states),
            (std::vector<RaceUnit>{{0, 0, 65536}, {1, 0, 65536}, {1, 65536, 65537}, {2, 0, 3786}}));
}

TEST(FinalRace, RunsShareTheBudgetAndStopAtSixteen) {
  // Each case's durations decide its count whatever the machine's load: a run that sleeps the
  // whole share certainly reaches it, an instant run certainly does not, and a share of an hour
  // is never reached.
  struct Case {
    // The time one candidate may use. The run that reaches it still counts, so an instant run
    // followed by a 75 ms one gives two runs.
    std::chrono::nanoseconds share;
    std::chrono::nanoseconds first_run, later_runs;
    bool no_units;
    std::uint32_t runs;
  };
  // A 150 ms budget over two candidates gives each 75 ms.
  const Case cases[] = {
      {75ms, 0ms, 75ms, false, 2}, {1h, 0ms, 0ms, false, 16}, {1h, 0ms, 0ms, true, 1}};
  for (const Case& c : cases) {
    std::uint32_t made = 0;
    auto t = time_candidate(
        [&] {
          // The increment picks the sleep as well as counting, so the first call alone uses
          // first_run.
          std::this_thread::sleep_for(made++ == 0 ? c.first_run : c.later_runs);
          return 0.5;
        },
        c.share, c.no_units, [] { return false; });
    EXPECT_EQ(t.runs, c.runs);
    EXPECT_DOUBLE_EQ(t.busy, 0.5 * c.runs);
  }
  // A stop request that is already set still leaves one run, so a rate never divides by zero runs.
  auto stopped = time_candidate([] { return 0.0; }, 75ms, false, [] { return true; });
  EXPECT_EQ(stopped.runs, 1u);
  CandidateTiming t{4, 0ns, 8.0};
  // 8.0 busy seconds, divided by 2, by 4 runs and by 100 bytes, is 0.01. With zero bytes the rate
  // is 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(candidate_rate(t, 2, 100), 8.0 / 2 / 4 / 100);
  EXPECT_EQ(candidate_rate(t, 2, 0), 0.0);
}

// Input is indexed by candidate, then unit; the result by chunk, then candidate. Candidate 0 gives
// chunk 0 the sum 3 + 4 = 7. Candidate 1 lacks a unit there and so has no size for chunk 0, yet
// keeps its 6 for chunk 1.
TEST(FinalRace, ChunkSizesSumUnitsAndAnAbsentUnitSpoilsTheChunk) {
  std::vector<RaceUnit> units{{0, 0, 10}, {0, 10, 20}, {1, 0, 5}};
  std::vector<std::vector<UnitResult>> per{{{3, 0}, {4, 0}, {5, 0}},
                                           {{3, 0}, {std::nullopt, 0}, {6, 0}}};
  auto sizes = chunk_race_sizes(3, units, per);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0][0], 7u);
  EXPECT_FALSE(sizes[0][1]);
  EXPECT_EQ(sizes[1][1], 6u);
  EXPECT_EQ(sizes[2][0], 0u);  // a chunk without units keeps 0
}

// Stored form adds one byte: 3785 bytes become 3786 and are usable, while one input byte more
// gives no size.
TEST(FinalRace, InlineAndStoredUsability) {
  FinishedSample s = sample_of({{"/a", 3785}, {"/b", 3786}});
  s.chunks.push_back(chunk_with(0, 3785));
  s.chunks.push_back(chunk_with(1, 3786));
  std::vector<RaceUnit> units{{0, 0, 3785}, {1, 0, 3786}};
  std::atomic<bool> cancel{false};
  auto stored = race_chunks(units, s, brimfold::Algorithm::stored(), cancel);
  EXPECT_EQ(stored[0].size, 3786u);
  EXPECT_FALSE(stored[1].size);
  // Once cancelled, units are skipped: no size, and exactly zero seconds.
  cancel = true;
  auto skipped = race_chunks(units, s, brimfold::Algorithm::stored(), cancel);
  EXPECT_FALSE(skipped[0].size);
  EXPECT_EQ(skipped[0].seconds, 0.0);
}

// The level is checked even for an empty sample, so 11 is an error while 9 gives a default
// LevelEstimate. Cancellation also comes before the empty result.
TEST(FinalRace, LevelErrorsAndTheEmptySample) {
  std::atomic<bool> cancel{false};
  FinishedSample empty = sample_of({});
  auto bad = race_level(empty, 11, cancel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (EstimateError{EstimateError::Kind::InvalidInput, "no race level 11"}));
  auto zero = race_level(empty, 9, cancel);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, LevelEstimate{});
  cancel = true;
  auto cancelled = race_level(empty, 9, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), estimate_cancelled());
}

TEST(FinalRace, CompressibleOldFileSaves) {
  TempTree tree;
  const std::string text = tree.write("old.txt", 200000, true, true);
  const std::string noise = tree.write("noise.bin", 70000, false, true);
  FinishedSample s = sample_of({{text, 200000}, {noise, 70000}});
  // Offsets 0, 65536, 131072 and 196608; the last chunk holds the remaining 3392 bytes.
  for (std::uint64_t off = 0; off < 200000; off += 65536) {
    LoadedChunk c;
    c.file = 0;
    c.offset = off;
    s.chunks.push_back(c);
  }
  s.chunks.push_back(LoadedChunk{std::nullopt, 1, 0});
  // Each chunk is drawn once, so sample_bytes below is the plain sum of what was read.
  for (std::uint64_t i = 0; i < s.chunks.size(); ++i) s.points.push_back(i);
  read_sample_chunks(s.chunks, s.items, 65536, std::atomic<bool>{false});
  s.eligible_bytes = 270000;
  std::atomic<bool> cancel{false};
  auto e = race_level(s, 3, cancel);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->sample_bytes, 200000u + 65536u);
  // The text shrinks to almost nothing; the noise frees nothing.
  EXPECT_GT(e->saved_bytes, 150000u);
  EXPECT_LT(e->saved_bytes, 270000u);
  EXPECT_GT(e->predicted_seconds, 0.0);
}

TEST(FinalRace, FinishSampleMovesPointedChunksAndReadsTheRest) {
  TempTree tree;
  const std::string path = tree.write("f.txt", 100000);
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  const std::string folder = path.substr(0, path.rfind('/'));
  feed_sampler(*sampler, folder, "f.txt", 100000);
  close_sampler(*sampler);
  std::size_t points = 0;
  {
    // The count is taken now because finishing empties the sampler, and the lock is dropped at the
    // end of this block, before finish_sample runs.
    std::lock_guard g(sampler->lock);
    points = sampler->state.points.size();
    ASSERT_GT(points, 0u);
  }
  auto s = finish_sample(*sampler, std::atomic<bool>{false});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->points.size(), points);
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(s->items[0].path, path);
  ASSERT_EQ(s->chunks.size(), 2u);  // offsets 0 and 65536
  EXPECT_EQ(s->chunks[0].data->size() + s->chunks[1].data->size(), 100000u);
  EXPECT_EQ(s->eligible_bytes, 100000u);
  // The items have moved to the finished sample, while the chunk entries stay behind, marked
  // Released.
  std::lock_guard g(sampler->lock);
  EXPECT_TRUE(sampler->state.items.empty());
  for (const auto& c : sampler->state.chunks) EXPECT_EQ(c.status, ChunkStatus::Released);
}

}  // namespace
}  // namespace vortle::estimate
