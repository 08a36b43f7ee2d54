// The estimate that runs beside a scan's walk. While the walker feeds the sampler, it takes the
// sampled chunks in batches, tries them on the estimate pool, learns the state of every newly
// sampled file and, at most every 100 ms, reports provisional `partial` figures per level. Once
// the walk is over it finishes the sample, reports `walked`, races every level for its final
// `level` figure, adds the photo figures from a photo thread, and ends with `done`, `cancelled`
// or `error` (exactly one terminal record).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "brimfold/src/records.h"
#include "estimate/estimate_config.h"
#include "estimate/sampler.h"

namespace vortle::estimate {

using EstimateEmit = std::function<void(EstimateEvent)>;

inline constexpr std::chrono::milliseconds kPartialInterval{100};

// The body of a scan's estimate thread; runs at the utility class until its terminal record.
void run_scan_estimate(const std::shared_ptr<ScanSampler>& sampler,
                       const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                       const EstimateEmit& emit);

// The same run for the command line, whose records go to its collector.
void run_cli_estimate(const std::shared_ptr<ScanSampler>& sampler,
                      const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                      const EstimateEmit& emit);

// ---- Steps, open for the tests. ----

// Each level's options (the sampler configuration's options with the level's candidates), or
// the invalid-input error "no race level N" for the first level above 10.
EstimateResult<std::vector<brimfold::EngineOptions>> level_race_options(
    const std::vector<std::uint8_t>& levels, const ScanSampler& sampler);

// Every distinct candidate of the levels, in order of first appearance.
std::vector<brimfold::Algorithm> union_algorithms(
    const std::vector<brimfold::EngineOptions>& level_options);

}  // namespace vortle::estimate
