#include <gtest/gtest.h>

#include <cmath>

#include "estimate/estimate_config.h"
#include "estimate/level_estimator.h"
#include "estimate/sampler.h"

namespace vortle::estimate {
namespace {

using brimfold::Algorithm;

constexpr double kF = 1.9e-3;             // file overhead, seconds
constexpr double kM = 19.5e-3 / 1048576;  // seconds per byte at T = 1

// One file, one chunk, one point; the caller adjusts.
EstimatorInput one_point(std::uint64_t file_size, std::uint64_t loaded,
                         std::vector<Algorithm> candidates,
                         std::vector<std::optional<std::uint64_t>> sizes, SampledFileState state) {
  EstimatorInput in;
  in.candidates = std::move(candidates);
  in.file_sizes = {file_size};
  in.chunks = {{0, loaded}};
  in.chunk_sizes = {std::move(sizes)};
  in.points = {0};
  in.weights = {1.0};
  in.file_states[0] = state;
  in.candidate_rates.assign(in.candidates.size(), 0.0);
  in.config = make_estimate_config(false, std::nullopt);
  in.population_points = 1;
  in.probe_span = 0x500000;
  in.eligible_bytes = file_size;
  in.sample_bytes = loaded;
  return in;
}

TEST(LevelEstimator, ForkOverhead) {
  EXPECT_EQ(fork_overhead(65536, Algorithm::zlib(5)), 322u);
  EXPECT_EQ(fork_overhead(65536, Algorithm::lzfse()), 8u);
  EXPECT_EQ(fork_overhead(65537, Algorithm::zlib(5)), 330u);
  EXPECT_EQ(fork_overhead(65537, Algorithm::vemra_lzbitmap(3)), 12u);
}

TEST(LevelEstimator, EmptyOrStatelessSampleGivesZero) {
  EstimatorInput in = one_point(65536, 65536, {Algorithm::lzfse()}, {100}, {});
  in.points.clear();
  in.weights.clear();
  EXPECT_EQ(estimate_level_savings(in, 1), (LevelEstimate{0, 0, 0, 65536}));

  EstimatorInput none = one_point(65536, 65536, {Algorithm::lzfse()}, {100}, {});
  none.file_states[0] = std::nullopt;
  none.candidate_rates = {1e-6};
  EXPECT_EQ(estimate_level_savings(none, 1), (LevelEstimate{0, 0, 0, 65536}));
}

TEST(LevelEstimator, ResourceForkFileHandWorked) {
  // 65536 bytes, one chunk fully loaded; Lzfse 20000 (cost 20024) beats Zlib 20000 (cost 20338).
  EstimatorInput in = one_point(65536, 65536, {Algorithm::zlib(5), Algorithm::lzfse()},
                                {20000, 20000}, {65536, 65536, 4096, 65536});
  in.candidate_rates = {2e-9, 1e-9};
  in.eligible_bytes = 131072;  // B, with P = 1: q = 131072
  in.probe_span = 1000;
  const LevelEstimate e = estimate_level_savings(in, 1);
  // new allocation: 8 + 20000 rounded up to 4096 = 20480; d = 45056 / 65536.
  EXPECT_EQ(e.saved_bytes, 90112u);
  EXPECT_EQ(e.saved_bytes_stderr, 0u);
  const double probe = 1000 * 3e-9;
  const double encode = probe + (65536 - 1000) * 1e-9;  // Lzfse's rate
  const double other = kF + 1000 * kM + (65536 - 1000) * kM;
  EXPECT_DOUBLE_EQ(e.predicted_seconds, (encode / 65536 + other / 65536) * 131072);
  EXPECT_EQ(e.sample_bytes, 65536u);

  // With two pool threads the per-file and per-MiB time is shared, the rates are not.
  const LevelEstimate e2 = estimate_level_savings(in, 2);
  const double other2 = kF / 2 + 1000 * kM / 2 + (65536 - 1000) * kM / 2;
  EXPECT_DOUBLE_EQ(e2.predicted_seconds, (encode / 65536 + other2 / 65536) * 131072);
}

TEST(LevelEstimator, EqualCostsTakeTheEarlierCandidate) {
  EstimatorInput in = one_point(200000, 65536, {Algorithm::lzvn(), Algorithm::lzfse()},
                                {30000, 30000}, {200000, 200704, 4096, 200000});
  in.candidate_rates = {1e-9, 5e-9};
  in.probe_span = 1;
  const LevelEstimate e = estimate_level_savings(in, 1);
  const double probe = 1 * 6e-9;
  const double encode = probe + 199999 * 1e-9;  // Lzvn's rate, not Lzfse's
  const double other = kF + 1 * kM + 199999 * kM;
  EXPECT_DOUBLE_EQ(e.predicted_seconds, (encode + other) / 200000 * 200000);
}

TEST(LevelEstimator, InlineSmallAttributeAllocatesNothing) {
  // 1000-byte file: payload 112 + header 16 = 128 allocates nothing; 113 allocates a block.
  for (const auto& [size, alloc] : {std::pair<std::uint64_t, std::uint64_t>{112, 0}, {113, 4096}}) {
    EstimatorInput in =
        one_point(1000, 1000, {Algorithm::lzfse()}, {size}, {1000, 4096, 4096, 1000});
    const LevelEstimate e = estimate_level_savings(in, 1);
    EXPECT_EQ(e.saved_bytes, 4096 - alloc) << size;
  }
}

TEST(LevelEstimator, InlineAndForkBoundary) {
  // 3786 bytes: inline, header only (cost = size + 16 against the budget). 3787 bytes: fork form
  // with one chunk: cost = scaled size + 8 + 16.
  EstimatorInput in = one_point(3786, 3786, {Algorithm::lzfse()}, {3000}, {3016, 8192, 4096, 3786});
  EXPECT_EQ(estimate_level_savings(in, 1).saved_bytes, 4096u);  // 8192 - one block
  in.file_states[0]->budget = 3015;                             // one byte short
  EXPECT_EQ(estimate_level_savings(in, 1).saved_bytes, 0u);

  EstimatorInput fork =
      one_point(3787, 3787, {Algorithm::lzfse()}, {3000}, {3024, 8192, 4096, 3787});
  EXPECT_EQ(estimate_level_savings(fork, 1).saved_bytes, 4096u);  // 3008 rounds up to 4096
  fork.file_states[0]->budget = 3023;
  EXPECT_EQ(estimate_level_savings(fork, 1).saved_bytes, 0u);
}

TEST(LevelEstimator, OverBudgetFreesNothingButCostsTime) {
  EstimatorInput in =
      one_point(65536, 65536, {Algorithm::lzfse()}, {65000}, {60000, 65536, 4096, 65536});
  in.candidate_rates = {1e-9};
  const LevelEstimate e = estimate_level_savings(in, 1);
  EXPECT_EQ(e.saved_bytes, 0u);
  EXPECT_DOUBLE_EQ(e.predicted_seconds, 65536 * 1e-9 / 65536 * 65536 + (kF + 65536 * kM));
  // Every block shared with a clone: budget 0, never compressible.
  in.file_states[0] = SampledFileState{0, 0, 4096, 65536};
  EXPECT_EQ(estimate_level_savings(in, 1).saved_bytes, 0u);
}

TEST(LevelEstimator, UnusableCandidateAndNegativePoints) {
  // Two files of 65536 bytes with one chunk each. File 0 saves 45056 bytes of 65536; file 1
  // allocates little now (partly shared) and would grow. Candidate 0 is unusable on chunk 1.
  EstimatorInput in;
  in.candidates = {Algorithm::lzvn(), Algorithm::lzfse()};
  in.file_sizes = {65536, 65536};
  in.chunks = {{0, 65536}, {1, 65536}};
  in.chunk_sizes = {{20000, 30000}, {std::nullopt, 20000}};
  in.points = {0, 1};
  in.weights = {1, 1};
  in.file_states[0] = SampledFileState{65536, 65536, 4096, 65536};
  in.file_states[1] = SampledFileState{65536, 8192, 4096, 65536};
  in.candidate_rates = {0, 0};
  in.config = make_estimate_config(false, std::nullopt);
  in.population_points = 2;
  in.probe_span = 0x500000;
  in.eligible_bytes = 131072;
  const double d0 = 45056.0 / 65536;             // Lzvn: 20008 -> 20480
  const double d1 = (8192.0 - 20480.0) / 65536;  // Lzfse alone is usable: 20008 -> 20480
  const LevelEstimate e = estimate_level_savings(in, 1);
  EXPECT_EQ(e.saved_bytes, static_cast<std::uint64_t>(std::llround((d0 + d1) * 65536)));
  const double mean = (d0 + d1) / 2;
  const double var = (d0 * d0 + d1 * d1) / 2 - mean * mean;
  EXPECT_EQ(e.saved_bytes_stderr,
            static_cast<std::uint64_t>(std::llround(std::sqrt(var / 2) * 131072)));
  // A sample of only the growing file is clamped at 0.
  in.points = {1};
  in.weights = {1};
  in.population_points = 1;
  EXPECT_EQ(estimate_level_savings(in, 1).saved_bytes, 0u);
}

TEST(LevelEstimator, PointsWithoutBytesCountWithTheirWeight) {
  EstimatorInput in =
      one_point(65536, 65536, {Algorithm::lzfse()}, {20000}, {65536, 65536, 4096, 65536});
  in.chunks.push_back({0, std::nullopt});
  in.chunk_sizes.push_back({std::nullopt});
  in.points = {0, 1};
  in.weights = {1, 1};
  in.population_points = 2;
  in.eligible_bytes = 131072;
  // d = 45056/65536 on one of two points: the mean halves.
  EXPECT_EQ(estimate_level_savings(in, 1).saved_bytes, 45056u);
}

// A sampler state with `n` single-point chunks on one 65536-byte file each; `ready` marks the
// points whose chunk is encoded and whose file has a state.
void fill_sampler(ScanSampler& s, std::size_t n, const std::vector<bool>& ready) {
  for (std::size_t i = 0; i < n; ++i) {
    s.state.items.push_back({"/x/" + std::to_string(i), 65536});
    SampledChunk c;
    c.file = i;
    c.length = 65536;
    c.point_count = 1;
    c.status = ready[i] ? ChunkStatus::Encoded : ChunkStatus::Taken;
    if (ready[i]) {
      c.sizes = {20000};
      c.data = std::vector<std::uint8_t>(65536);
      s.state.file_states[i] = {SampledFileState{65536, 65536, 4096, 65536}};
    }
    s.state.chunks.push_back(std::move(c));
    s.state.points.push_back({i * 65536, i});
  }
  s.eligible_bytes = n * 65536;
}

TEST(PartialEstimate, GroupWeights) {
  ScanSampler s(make_estimate_config(false, std::nullopt));
  std::vector<bool> ready(20, true);
  ready[3] = ready[10] = ready[19] = false;  // 17 ready points
  fill_sampler(s, 20, ready);
  brimfold::EngineOptions lo = s.config.engine_options;
  lo.candidates = {Algorithm::lzfse()};
  auto in = partial_estimator_input(s, s.state, 0, lo, {Algorithm::lzfse(), Algorithm::lzvn()},
                                    {0.25, 0.5}, 1000, 1);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->weights.size(), 17u);
  // Groups of 8 and 9 ready points over segments of 9 and 10 points; the last point weighs 0.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(in->weights[i], 9.0 / 8);
  for (std::size_t i = 8; i < 17; ++i) EXPECT_DOUBLE_EQ(in->weights[i], 10.0 / 9);
  EXPECT_EQ(in->population_points, 20);
  EXPECT_EQ(in->chunks.size(), 17u);
  EXPECT_EQ(in->sample_bytes, 17u * 65536);
  ASSERT_EQ(in->candidate_rates.size(), 1u);
  EXPECT_DOUBLE_EQ(in->candidate_rates[0], 0.25 / 1000);
  EXPECT_EQ(in->chunk_sizes[0], (std::vector<std::optional<std::uint64_t>>{20000}));
  EXPECT_EQ(in->eligible_bytes, 20u * 65536);
}

TEST(PartialEstimate, FewReadyPointsFormOneGroup) {
  ScanSampler s(make_estimate_config(false, std::nullopt));
  std::vector<bool> ready(10, false);
  ready[2] = ready[5] = true;
  fill_sampler(s, 10, ready);
  brimfold::EngineOptions lo = s.config.engine_options;
  lo.candidates = {Algorithm::lzfse()};
  auto in = partial_estimator_input(s, s.state, 0, lo, {Algorithm::lzfse()}, {0}, 0, 1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->weights, (std::vector<double>{3, 3}));  // six points up to the last ready one
  EXPECT_EQ(in->candidate_rates, (std::vector<double>{0}));
}

TEST(PartialEstimate, NoReadyPointNoFigure) {
  ScanSampler s(make_estimate_config(false, std::nullopt));
  fill_sampler(s, 4, std::vector<bool>(4, false));
  brimfold::EngineOptions lo = s.config.engine_options;
  lo.candidates = {Algorithm::lzfse()};
  EXPECT_FALSE(partial_level_estimate(s, s.state, 0, 9, lo, {Algorithm::lzfse()}, {0}, 0));
}

TEST(PartialEstimate, LoweredByOneCorrectedStandardError) {
  ScanSampler s(make_estimate_config(false, std::nullopt));
  std::vector<bool> ready(12, true);
  fill_sampler(s, 12, ready);
  s.state.chunks[4].sizes = {60000};  // some spread
  brimfold::EngineOptions lo = s.config.engine_options;
  lo.candidates = {Algorithm::lzfse()};
  // Every point ready: n = N, the figure is not lowered.
  auto in = partial_estimator_input(s, s.state, 0, lo, {Algorithm::lzfse()}, {0}, 0, 1);
  ASSERT_TRUE(in);
  const LevelEstimate full = estimate_level_savings(*in, 1);
  EXPECT_GT(full.saved_bytes_stderr, 0u);
  EXPECT_EQ(partial_level_estimate(s, s.state, 0, 9, lo, {Algorithm::lzfse()}, {0}, 0),
            full.saved_bytes);
  // Half of them not ready: lowered by sqrt(1 - n/N) standard errors.
  for (std::size_t i = 6; i < 12; ++i) s.state.chunks[i].status = ChunkStatus::Taken;
  auto half = partial_estimator_input(s, s.state, 0, lo, {Algorithm::lzfse()}, {0}, 0, 1);
  const LevelEstimate e = estimate_level_savings(*half, 1);
  const auto lowered = static_cast<std::uint64_t>(
      std::llround(std::sqrt(0.5) * static_cast<double>(e.saved_bytes_stderr)));
  EXPECT_EQ(partial_level_estimate(s, s.state, 0, 9, lo, {Algorithm::lzfse()}, {0}, 0),
            e.saved_bytes > lowered ? e.saved_bytes - lowered : 0);
}

TEST(UnstatedFiles, SkipsFilesWithStates) {
  ScanSampler s(make_estimate_config(false, std::nullopt));
  fill_sampler(s, 5, {true, false, true, false, false});
  const auto files = unstated_files({0, 1, 3, 4}, s.state);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].index, 1u);
  EXPECT_EQ(files[0].path, "/x/1");
  EXPECT_EQ(files[2].index, 4u);
  EXPECT_EQ(files[2].size, 65536u);
}

}  // namespace
}  // namespace vortle::estimate
