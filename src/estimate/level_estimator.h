// Turns a sample of encoded chunks into one level's figures: the allocated bytes compression
// would free on the eligible files, its standard error and the predicted time. It follows the
// engine's rules file by file (smallest projected candidate, the worthwhile budget, the
// container overhead of the on-disk form, rounding to the file system's blocks) and scales the
// sample up to every eligible byte with a ratio estimator.
//
// For the final race and the streaming estimate: build an EstimatorInput per level (the caller
// owns it; the estimator only borrows it) and call estimate_level_savings. The file of every
// chunk that carries a point must have an entry in `file_states`; block_size is at least 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brimfold/src/records.h"
#include "estimate/estimate_config.h"

namespace vortle::estimate {

class ScanSampler;
struct SamplerState;

struct SampledFileState {
  std::uint64_t budget = 0;         // largest stored size the engine accepts for the file
  std::uint64_t allocated_now = 0;  // bytes it allocates now (private bytes under clones)
  std::int64_t block_size = 1;      // st_blksize, 1 when 0
  std::uint64_t data_size = 0;      // bytes of the data stored now
  friend bool operator==(const SampledFileState&, const SampledFileState&) = default;
};

// Absent: the engine would not compress the file under the level's options.
using FileStateMap = std::unordered_map<std::uint64_t, std::optional<SampledFileState>>;

struct EstimatorChunk {
  std::uint64_t file = 0;
  std::optional<std::uint64_t> loaded_bytes;  // absent: the chunk has no bytes
};

struct EstimatorInput {
  std::vector<brimfold::Algorithm> candidates;
  std::vector<std::uint64_t> file_sizes;  // per file index
  std::vector<EstimatorChunk> chunks;
  // Per chunk, one entry per candidate; absent where the candidate is unusable for the chunk.
  std::vector<std::vector<std::optional<std::uint64_t>>> chunk_sizes;
  std::vector<std::uint64_t> points;  // chunk index per point
  std::vector<double> weights;        // one per point
  FileStateMap file_states;
  std::vector<double> candidate_rates;  // encode seconds per input byte, already divided by T
  EstimateConfig config;                // file_overhead and mib_overhead are read
  double population_points = 0;         // P, the points of the whole sample
  std::uint64_t probe_span = 0;
  std::uint64_t eligible_bytes = 0;  // B
  std::uint64_t sample_bytes = 0;    // passed through
};

struct LevelEstimate {
  std::uint64_t saved_bytes = 0;
  std::uint64_t saved_bytes_stderr = 0;
  double predicted_seconds = 0;
  std::uint64_t sample_bytes = 0;
  friend bool operator==(const LevelEstimate&, const LevelEstimate&) = default;
};

inline constexpr std::uint64_t kInlineLimit = 3786;
inline constexpr std::uint64_t kDecmpfsHeader = 16;
inline constexpr std::uint64_t kSmallInlineAttribute = 128;

// Container overhead of the resource-fork form of a file of `size` bytes under `algorithm`.
std::uint64_t fork_overhead(std::uint64_t size, brimfold::Algorithm algorithm);

// Size of one extended attribute (final symbolic link not followed, compression attributes
// shown); the error is the system error number (EINVAL for a path with a NUL byte).
std::expected<std::uint64_t, int> xattr_size(std::string_view path, const char* name);

// What the file allocates now and may occupy under the level's options; nothing when the engine
// would not compress it. Metadata queries only.
std::optional<SampledFileState> sampled_file_state(const std::string& path,
                                                   std::uint64_t logical_size,
                                                   const brimfold::EngineOptions& options);

// One file of a batch whose states are still missing.
struct UnstatedFile {
  std::uint64_t index = 0;
  std::string path;
  std::uint64_t size = 0;
};

// Walks `sorted_files` (ascending, no duplicates) and yields the files that have no entry in
// the state's file_states yet. Use while holding the sampler's lock.
class UnstatedFileIterator {
 public:
  UnstatedFileIterator(const std::vector<std::uint64_t>& sorted_files, const SamplerState& state)
      : files_(sorted_files), state_(state) {}
  std::optional<UnstatedFile> next_unstated_file();

 private:
  const std::vector<std::uint64_t>& files_;
  const SamplerState& state_;
  std::size_t pos_ = 0;
};

// All the unstated files of a batch at once (the iterator run to its end).
std::vector<UnstatedFile> unstated_files(const std::vector<std::uint64_t>& sorted_files,
                                         const SamplerState& state);

LevelEstimate estimate_level_savings(const EstimatorInput& input, std::size_t threads);
// With T = calling_pool_threads().
LevelEstimate estimate_level_savings(const EstimatorInput& input);

// The cautious figure of one level while the walk runs: the ready points' estimate lowered by
// one standard error (finite-population corrected), never below 0. Nothing when no point is
// ready. Call with the sampler's lock held; `state` is the sampler's locked state.
// `level_position` selects the level's entry in every file's list of states.
std::optional<std::uint64_t> partial_level_estimate(
    const ScanSampler& sampler, const SamplerState& state, std::size_t level_position,
    std::uint8_t level, const brimfold::EngineOptions& level_options,
    const std::vector<brimfold::Algorithm>& union_algorithms,
    const std::vector<double>& algorithm_seconds, std::uint64_t encoded_bytes);

// The input that partial_level_estimate hands to the estimator (nothing when no point is
// ready), open for the tests.
std::optional<EstimatorInput> partial_estimator_input(
    const ScanSampler& sampler, const SamplerState& state, std::size_t level_position,
    const brimfold::EngineOptions& level_options,
    const std::vector<brimfold::Algorithm>& union_algorithms,
    const std::vector<double>& algorithm_seconds, std::uint64_t encoded_bytes, std::size_t threads);

// Position of the first equal algorithm in `list`, or nothing.
std::optional<std::size_t> algorithm_position(const std::vector<brimfold::Algorithm>& list,
                                              brimfold::Algorithm algorithm);

}  // namespace vortle::estimate
