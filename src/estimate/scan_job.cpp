/*
 * Runs one scan on three threads: the caller walks the paths, an estimator consumes what the
 * walk's hook puts in the sampler, and a ticker reports the walk's counters. Shutdown has a fixed
 * order: ticker, finished record, sampler, estimator. Progress and finished records share one sink
 * and one number sequence. Exceptions from the walk and the estimator are kept until both helper
 * threads have been joined, and only then rethrown.
 */
#include "estimate/scan_job.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "brimfold/src/records.h"
#include "estimate/sampler.h"
#include "estimate/scan_estimate.h"
#include "qos/qos.h"
#include "scan/roots.h"
#include "scan/walk_json.h"

namespace vortle::estimate {

namespace {

using Json = nlohmann::ordered_json;

// An indent of -1 prints on a single line, and false leaves non-ASCII text unescaped. The
// library's default error handler would throw on a path with invalid UTF-8.
std::string dump(const Json& j) {
  // Paths are bytes: text that is not valid UTF-8 goes out with replacement characters.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void scan_header(JsonObjectWriter& w, std::string_view scan_id, std::uint64_t seq,
                 std::string_view kind) {
  w.string_field("scanId", scan_id);
  w.uint_field("seq", seq);
  write_kind_field(w, kind);
}

}  // namespace

// The counters are loaded one after another while the walk goes on, so a record may mix values
// from slightly different moments.
std::string scan_progress_json(std::string_view scan_id, std::uint64_t seq,
                               const scan::WalkProgress& progress) {
  std::string out;
  JsonObjectWriter w(out);
  scan_header(w, scan_id, seq, "progress");
  w.uint_field("rootIndex", progress.rootIndex.load());
  w.uint_field("files", progress.files.load());
  w.uint_field("bytes", progress.bytes.load());
  w.uint_field("errors", progress.errors.load());
  w.close();
  return out;
}

// The totals are summed from the per-root counters, so the two parts of the report agree. The
// ordered JSON type writes keys in the order they are assigned here.
std::string scan_result_json(const scan::WalkResult& walk) {
  Json r = Json::object();
  r["partial"] = walk.partial;
  Json totals = Json::object();
  scan::write_counters(totals, scan::sum_root_counters(walk.roots));
  r["totals"] = std::move(totals);
  Json roots = Json::array();
  for (const auto& root : scan::clone_root_results(walk.roots)) {
    roots.push_back(scan::root_result_json(root));
  }
  r["roots"] = std::move(roots);
  r["listFiles"] = walk.list.size();
  r["listBytes"] = walk.list.total_bytes();
  r["estimateSupported"] = true;
  r["elapsedMs"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(walk.elapsed).count());
  return dump(r);
}

std::string scan_finished_json(std::string_view scan_id, std::uint64_t seq,
                               const scan::WalkResult& walk) {
  std::string out;
  JsonObjectWriter w(out);
  scan_header(w, scan_id, seq, "finished");
  // The result is already JSON text, so it is appended unquoted to the writer's own buffer. That
  // works only between writing the key and closing the object.
  w.key("result");
  out += scan_result_json(walk);
  w.close();
  return out;
}

namespace {

// A failed send is ignored: the scan goes on, and the ticker thread must not end on it.
void send_ignoring_failure(const ScanChannel& channel, const std::string& json) {
  try {
    channel(json);
  } catch (...) {
  }
}

}  // namespace

// The state's lock is released only during the wait, so `finished` is read under it. The cause of
// waking is not examined: an early wake merely sends a record sooner. Since the wait comes first,
// a walk of 250 ms with a 100 ms interval sends about two progress records, numbered 1 and 2, and
// its finished record is number 3.
void run_scan_progress(ScanProgressState& state, std::chrono::milliseconds interval,
                       const scan::WalkProgress& progress, ScanEventSink& sink,
                       const std::string& scan_id) {
  std::unique_lock lock(state.lock);
  for (;;) {
    state.wake.wait_for(lock, interval);
    if (state.finished) return;
    std::lock_guard send(sink.lock);
    send_ignoring_failure(sink.channel,
                          scan_progress_json(scan_id, sink.seq.fetch_add(1) + 1, progress));
  }
}

ScanJobResult run_start_scan(const std::string& scan_id, const std::vector<std::string>& paths,
                             const std::vector<std::uint8_t>& levels, EstimateSink& sink,
                             const ScanChannel& on_scan, const std::atomic<bool>& stop,
                             const std::atomic<bool>& abort, bool recompress) {
  qos::UtilityQosScope utility;
  qos::ensure_global_pool();
  const EstimateConfig config = make_estimate_config(recompress);
  std::shared_ptr<ScanSampler> sampler = make_scan_sampler(config);

  ScanJobResult result;
  // Written by the estimator thread without a lock, as is `estimate_failure`. Both are read only
  // after that thread has been joined.
  bool estimate_done = false;
  std::exception_ptr estimate_failure;
  ScanEventSink scan_sink(on_scan);
  ScanProgressState signal;
  scan::WalkProgress progress;
  std::thread estimator;
  std::thread ticker;
  // However this job is left, the ticker is finished and the sampler closed before their threads
  // are awaited, so that neither thread is left waiting (and none is destroyed still running).
  struct Ending {
    // These references stay valid in the destructor because `ending` is declared after everything
    // it names and is therefore destroyed first.
    ScanProgressState& signal;
    std::thread& ticker;
    ScanSampler& sampler;
    std::thread& estimator;
    bool done = false;
    void stop_ticker() {
      finish_scan_progress(signal);
      // The joinable test lets this run twice: once before the finished record and again from
      // finish().
      if (ticker.joinable()) ticker.join();
    }
    void finish() {
      // The normal path calls finish() itself to reach the results, and the destructor then calls
      // it again to no effect.
      if (std::exchange(done, true)) return;
      stop_ticker();
      close_sampler(sampler);  // the estimate now completes its sample and sends its last records
      if (estimator.joinable()) estimator.join();
    }
    ~Ending() { finish(); }
  } ending{signal, ticker, *sampler, estimator};

  estimator = std::thread([&] {
    // An exception that left the thread's function would terminate the process, so it is carried
    // over to the calling thread.
    try {
      run_scan_estimate(sampler, levels, abort, [&](EstimateEvent e) {
        emit_scan_estimate_event(estimate_done, sink, scan_id, std::move(e));
      });
    } catch (...) {
      estimate_failure = std::current_exception();
    }
  });
  // Must be in place before walk_paths starts, or the first files would not reach the sampler.
  progress.hook = sampler_hook(sampler);
  ticker = std::thread([&] {
    run_scan_progress(signal, std::chrono::milliseconds(100), progress, scan_sink, scan_id);
  });

  std::exception_ptr walk_failure;
  try {
    // The filter is fixed at level 9 whatever `levels` holds. Only `stop` is passed to the walk,
    // and `abort` goes only to the estimator.
    scan::WalkResult walk =
        scan::walk_paths(paths, estimate_filter_owned(brimfold::level_options(9, false)), stop,
                         progress, scan::RelativeRoots::refused);
    // The ticker has ended before the finished record, which is therefore the channel's last.
    ending.stop_ticker();
    {
      std::lock_guard send(scan_sink.lock);
      send_ignoring_failure(scan_sink.channel,
                            scan_finished_json(scan_id, scan_sink.seq.fetch_add(1) + 1, walk));
    }
    // Moved only after the finished record is built, because that record reads the list's size and
    // total bytes.
    result.list = std::move(walk.list);
  } catch (...) {
    walk_failure = std::current_exception();
  }
  // Reached after a failed walk as well, since the handler above swallows the exception for now.
  progress.hook = nullptr;  // the walk's reference to the sampler
  ending.finish();
  // If both sides failed, the walk's exception is the one the caller sees.
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (estimate_failure) std::rethrow_exception(estimate_failure);
  result.estimate_done = estimate_done;
  return result;
}

}  // namespace vortle::estimate
