// The final figure of every requested level once the walk is over: the sample's chunks are
// encoded with the level's candidates piece by piece as the engine would, each candidate timed
// for its share of the race budget, and the sizes and measured rates go to the level estimator
// with equal weights for all points. finish_sample turns a scan's streaming sampler into the
// same FinishedSample that the estimates for paths and for a finished scan draw from a list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "brimfold/src/records.h"
#include "estimate/estimate_config.h"
#include "estimate/file_list_sampler.h"
#include "estimate/level_estimator.h"
#include "estimate/sampler.h"

namespace vortle::estimate {

// One piece of a loaded chunk: [start, end) of its bytes, at most 65536 long.
struct RaceUnit {
  std::uint64_t chunk = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RaceUnit&, const RaceUnit&) = default;
};

struct UnitResult {
  std::optional<std::uint64_t> size;  // absent: the candidate cannot hold this piece
  double seconds = 0;
};

inline constexpr std::uint32_t kRaceRunLimit = 16;
inline constexpr std::uint64_t kRacePiece = 65536;

// "no race level N" (invalid input) for a level above 10; "estimate cancelled" (interrupted)
// when the flag is seen after the file states or after a run.
EstimateResult<LevelEstimate> race_level(const FinishedSample& sample, std::uint8_t level,
                                         const std::atomic<bool>& cancel);

// Races each level in turn and emits its level record; stops at the first error and answers it.
std::optional<EstimateError> race_levels(const FinishedSample& sample,
                                         const std::vector<std::uint8_t>& levels,
                                         const std::atomic<bool>& cancel,
                                         const std::function<void(EstimateEvent)>& emit);

// Each index with its state under the level's options, in the order of `files`. Parallel.
std::vector<std::pair<std::uint64_t, std::optional<SampledFileState>>> collect_file_states(
    const FinishedSample& sample, const brimfold::EngineOptions& options,
    const std::vector<std::uint64_t>& files);

// The pieces of the loaded chunks whose files have a state, in chunk order.
std::vector<RaceUnit> race_units(const FinishedSample& sample, const FileStateMap& states);

// One result per unit, in unit order. Parallel; each task keeps one scratch for its units.
std::vector<UnitResult> race_chunks(const std::vector<RaceUnit>& units,
                                    const FinishedSample& sample, brimfold::Algorithm candidate,
                                    const std::atomic<bool>& cancel);

// How one candidate's runs went.
struct CandidateTiming {
  std::uint32_t runs = 0;
  std::chrono::nanoseconds wall{0};
  double busy = 0;  // summed unit seconds over all runs
};

// Runs `run` (which answers its units' summed seconds) until the wall time reaches `share`,
// 16 runs are made, or after the first run when there are no units; stops early when `stop`
// answers true after a run.
CandidateTiming time_candidate(const std::function<double()>& run, std::chrono::nanoseconds share,
                               bool no_units, const std::function<bool()>& stop);

// busy / T / runs / U; 0 without units.
double candidate_rate(const CandidateTiming& t, std::size_t threads, std::uint64_t unit_bytes);

// Per chunk, per candidate: the summed sizes of its units, absent for good once a unit is.
std::vector<std::vector<std::optional<std::uint64_t>>> chunk_race_sizes(
    std::size_t chunk_count, const std::vector<RaceUnit>& units,
    const std::vector<std::vector<UnitResult>>& per_candidate);

struct LoadRequest {
  std::uint64_t chunk = 0;   // index in the new chunk list
  std::uint64_t length = 0;  // bytes to read
};

// In request order, each chunk index with its bytes or none. Parallel; nothing read once the
// flag is set.
std::vector<std::pair<std::uint64_t, std::optional<std::vector<std::uint8_t>>>>
load_remaining_chunks(const std::vector<LoadRequest>& requests,
                      const std::vector<SampleItem>& items, const std::vector<LoadedChunk>& chunks,
                      const std::atomic<bool>& cancel);

// Moves the file list and every chunk a point references out of the closed sampler, reads the
// chunks the trials never reached, and answers the sample; "estimate cancelled" when the flag is
// set after the reads.
EstimateResult<FinishedSample> finish_sample(ScanSampler& sampler, const std::atomic<bool>& cancel);

}  // namespace vortle::estimate
