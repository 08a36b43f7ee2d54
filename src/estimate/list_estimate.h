// The estimates of a complete file list: `run_estimate_levels` walks the paths the user gave and
// estimates the list it got; `run_estimate_scan` estimates the list a finished scan kept. Both
// draw a sample from the list, race every requested level on it, estimate the photos beside the
// races, and end with exactly one of done, cancelled or error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "estimate/estimate_config.h"
#include "scan/scan_list.h"

namespace vortle::estimate {

// The `walked` figures of a list: the entries within the size bounds and their summed sizes.
WalkedEvent walked_figures(const scan::ScanList& list, const brimfold::EngineOptions& options);

// Sample, races and photos of `list` under `config`; every record goes to `emit`, the last one
// terminal. The caller has sent nothing yet for this run. Throws, after the photo thread has
// ended and before any terminal record, when the photo estimate broke; an exception of `emit`
// or of a race also reaches the caller once the photo thread has ended.
void estimate_file_list(const scan::ScanList& list, const EstimateConfig& config,
                        const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                        const std::function<void(EstimateEvent)>& emit);

// Runs at the utility class; records go out through serialize_estimate_event.
void run_estimate_levels(const std::vector<std::string>& paths,
                         const std::vector<std::uint8_t>& levels, bool recompress,
                         const EstimateChannel& channel, const std::atomic<bool>& cancel);

// Runs at the utility class; records go out through emit_estimate_scan_event on `sink`. Answers
// whether the last record was `done`.
bool run_estimate_scan(const std::string& scan_id, const std::vector<std::uint8_t>& levels,
                       EstimateSink& sink, const std::shared_ptr<const scan::ScanList>& list,
                       const std::atomic<bool>& cancel, bool recompress);

}  // namespace vortle::estimate
