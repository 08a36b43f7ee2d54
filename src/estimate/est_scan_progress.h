// The progress loop of the command-line walk: the twin of a graphical scan's progress ticker,
// whose messages the command line only counts (how many a window would have received).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "scan/dir_walk.h"
#include "scan/roots.h"

namespace vortle::estimate {

// Shared between the walking thread and the progress thread.
struct ScanProgressState {
  std::mutex lock;
  std::condition_variable wake;
  bool finished = false;
};

// One record of the walk as the progress loop hands it on.
struct CliScanEvent {
  std::string scan_id;
  std::uint64_t seq = 0;
  bool finished = false;  // the finished record (roots attached) rather than a progress tick
  std::uint64_t root_index = 0, files = 0, bytes = 0, errors = 0;
  std::vector<scan::RootResult> roots;
};

// Numbers the walk's records and counts its progress messages; closed by the finished record.
struct CliScanSink {
  std::string scan_id = "cli";
  std::uint64_t seq = 0;
  std::atomic<std::uint64_t>* progress_messages = nullptr;
  bool finished = false;

  void send(CliScanEvent event);
};

inline constexpr std::chrono::milliseconds kScanProgressTick{100};

// Waits one tick at a time until the state is finished; after every tick that finds it
// unfinished, hands one progress record built from the walk's counters to the sink.
void run_cli_scan_progress(ScanProgressState& state, std::chrono::milliseconds tick,
                           const scan::WalkProgress& counters, CliScanSink& sink);

// Marks the state finished and wakes the loop.
void finish_scan_progress(ScanProgressState& state);

}  // namespace vortle::estimate
