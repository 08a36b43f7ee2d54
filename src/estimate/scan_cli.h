// `vortle --scan [--level N] [--no-estimate] [--cancel-after-ms N] PATH...`: walks the paths with
// the scan's walker, filter and streaming estimate, and prints one JSON report on standard output
// (the walk's result, how many progress messages a window would have received, every estimate
// record, the walk and estimate times and the peak memory).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "estimate/estimate_config.h"
#include "scan/roots.h"

namespace vortle::estimate {

class ScanSampler;

// The entry point's `--scan` mode: `args` are the arguments after the first "--scan". Answers the
// exit status: 0 once the report is printed, 2 after a usage error.
int run_scan_command(const std::vector<std::string>& args);

// ---- The steps, open for the tests. ----

inline constexpr const char* kScanUsage =
    "usage: --scan [--level N] [--no-estimate] [--cancel-after-ms N] <path>...";

struct ScanCliOptions {
  std::uint8_t level = 9;
  bool estimate = true;
  std::optional<std::uint64_t> cancel_after_ms;
  std::vector<std::string> paths;
};

// Left to right; a repeated option overrides the earlier one; every other word is a path.
// On a usage error, the line that names it before the usage line ("invalid level: abc" for a
// malformed value), empty when the usage line says it all (a missing value, no path).
std::expected<ScanCliOptions, std::string> parse_scan_args(const std::vector<std::string>& args);

// Optional "+", then one or more decimal digits, at most `max`; no overflow.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max);

// Where the command line looks for the shipped tools; the defaults are the executable's
// "../Resources", the current folder and, on this platform, the system folder the distribution
// installs the tools in.
struct ScanCliEnvironment {
  std::optional<std::vector<std::string>> tool_folders;  // unset: the defaults
  std::ostream* out = nullptr;                           // unset: standard output
  std::ostream* err = nullptr;                           // unset: standard error
};

int run_scan_cli(const std::vector<std::string>& args, const ScanCliEnvironment& env = {});

// The first candidate (folder/bin/name, folder/name) of the first folder whose status can be
// read, following links.
std::optional<std::string> find_shipped_tool(const std::vector<std::string>& folders,
                                             const std::string& name);
std::vector<std::string> default_tool_folders();

// Sleeps `ms` (none for 0), then sets the flag.
void cancel_after_timer(std::shared_ptr<std::atomic<bool>> flag, std::uint64_t ms);

struct CliScanResult {
  std::vector<scan::RootResult> roots;
  scan::ScanCounters totals;
  std::uint64_t list_files = 0;
  std::uint64_t list_bytes = 0;
  std::uint64_t elapsed_ms = 0;
  bool partial = false;
  bool estimate_supported = true;
};

// The walk under level 9's eligibility filter, feeding the sampler when one is given.
CliScanResult run_cli_walk(const std::vector<std::string>& paths,
                           const std::shared_ptr<ScanSampler>& sampler,
                           const std::atomic<bool>& cancel,
                           std::atomic<std::uint64_t>& progress_messages);

// What the estimate's records are collected into.
struct CliEstimateCollector {
  std::chrono::steady_clock::time_point start;
  std::uint64_t walk_ms = 0;  // set when the walk returns
  std::mutex lock;
  std::vector<EstimateEvent> events;
};

void collect_cli_estimate_event(CliEstimateCollector& collector, EstimateEvent event);

struct CliTimings {
  std::uint64_t total_ms = 0, walk_ms = 0, estimate_ms = 0;
};
// walkMs is the walk time or, when that is 0, totalMs; estimateMs the rest.
CliTimings cli_timings(std::uint64_t total_ms, std::uint64_t walk_ms);

// The report, keys in ascending byte order at every level, two-space indentation, one newline
// after the closing brace. `events` absent writes null.
std::string scan_report_text(const CliScanResult& result, std::uint64_t progress_messages,
                             const std::optional<std::vector<EstimateEvent>>& events,
                             const CliTimings& timings, std::optional<std::uint64_t> max_rss);

// The process's peak resident size in bytes, or nothing when it cannot be read.
std::optional<std::uint64_t> peak_rss_bytes();

}  // namespace vortle::estimate
