// The blocking job of a scan started from the window: walks the roots with the estimate's filter,
// feeds the streaming sampler, sends a progress record every 100 ms and the finished record on the
// scan channel, and runs the scan's estimate on a thread of its own, whose records go through the
// scan's estimate sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "estimate/est_scan_progress.h"
#include "estimate/estimate_config.h"
#include "scan/roots.h"
#include "scan/scan_list.h"

namespace vortle::estimate {

// Sends one scan record's JSON text; a failed send is ignored by the callers.
using ScanChannel = std::function<void(const std::string& json)>;

// Numbers the records of one scan channel; taking a number and sending happen under `lock`, so
// records leave in seq order.
struct ScanEventSink {
  explicit ScanEventSink(ScanChannel channel) : channel(std::move(channel)) {}
  std::atomic<std::uint64_t> seq{0};
  ScanChannel channel;
  std::mutex lock;
};

// {"scanId","seq","kind":"progress","rootIndex","files","bytes","errors"}
std::string scan_progress_json(std::string_view scan_id, std::uint64_t seq,
                               const scan::WalkProgress& progress);
// {"partial","totals","roots","listFiles","listBytes","estimateSupported":true,"elapsedMs"}
std::string scan_result_json(const scan::WalkResult& walk);
// {"scanId","seq","kind":"finished","result":...}
std::string scan_finished_json(std::string_view scan_id, std::uint64_t seq,
                               const scan::WalkResult& walk);

// Sends a progress record after every tick that ends before the state is finished.
void run_scan_progress(ScanProgressState& state, std::chrono::milliseconds interval,
                       const scan::WalkProgress& progress, ScanEventSink& sink,
                       const std::string& scan_id);

struct ScanJobResult {
  scan::ScanList list;
  bool estimate_done = false;  // the streamed estimate ended with `done`
};

// Runs at the utility class. `stop` cuts the walk short (the estimate goes on over what was
// sampled); `abort` cancels the estimate. Throws when the estimate thread ended abnormally (after
// both threads have ended).
ScanJobResult run_start_scan(const std::string& scan_id, const std::vector<std::string>& paths,
                             const std::vector<std::uint8_t>& levels, EstimateSink& sink,
                             const ScanChannel& on_scan, const std::atomic<bool>& stop,
                             const std::atomic<bool>& abort, bool recompress);

}  // namespace vortle::estimate
