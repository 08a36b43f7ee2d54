/*
 * Turns the walk's counters into numbered records, one per tick, until another thread sets the
 * shared finished flag.
 */
#include "estimate/est_scan_progress.h"

namespace vortle::estimate {

void CliScanSink::send(CliScanEvent event) {
  if (finished) return;
  event.scan_id = scan_id;
  event.seq = ++seq;
  // The finished record takes a sequence number but is not counted as a progress message, and
  // later records are dropped.
  if (event.finished) {
    finished = true;
    return;
  }
  if (progress_messages != nullptr) progress_messages->fetch_add(1);
}

void run_cli_scan_progress(ScanProgressState& state, std::chrono::milliseconds tick,
                           const scan::WalkProgress& counters, CliScanSink& sink) {
  std::unique_lock g(state.lock);
  while (!state.finished) {
    // The predicate absorbs spurious wakeups and catches a finish that was set before the wait
    // began.
    state.wake.wait_for(g, tick, [&] { return state.finished; });
    if (state.finished) break;
    CliScanEvent ev;
    ev.root_index = counters.rootIndex.load();
    ev.files = counters.files.load();
    ev.bytes = counters.bytes.load();
    ev.errors = counters.errors.load();
    // Sending happens unlocked so that finish_scan_progress need not wait for it.
    g.unlock();
    sink.send(std::move(ev));
    g.lock();
  }
}

void finish_scan_progress(ScanProgressState& state) {
  {
    std::lock_guard g(state.lock);
    state.finished = true;
  }
  state.wake.notify_all();
}

}  // namespace vortle::estimate
