#include "estimate/scan_job.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "brimfold/src/records.h"
#include "estimate/sampler.h"
#include "estimate/scan_estimate.h"
#include "qos/qos.h"
#include "scan/walk_json.h"

namespace vortle::estimate {

namespace {

using Json = nlohmann::ordered_json;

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
  w.key("result");
  out += scan_result_json(walk);
  w.close();
  return out;
}

void run_scan_progress(ScanProgressState& state, std::chrono::milliseconds interval,
                       const scan::WalkProgress& progress, ScanEventSink& sink,
                       const std::string& scan_id) {
  std::unique_lock lock(state.lock);
  for (;;) {
    state.wake.wait_for(lock, interval);
    if (state.finished) return;
    std::lock_guard send(sink.lock);
    sink.channel(scan_progress_json(scan_id, sink.seq.fetch_add(1) + 1, progress));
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
  bool estimate_done = false;
  std::exception_ptr estimate_failure;
  std::thread estimator([&] {
    try {
      run_scan_estimate(sampler, levels, abort, [&](EstimateEvent e) {
        emit_scan_estimate_event(estimate_done, sink, scan_id, std::move(e));
      });
    } catch (...) {
      estimate_failure = std::current_exception();
    }
  });

  ScanEventSink scan_sink(on_scan);
  ScanProgressState signal;
  std::exception_ptr walk_failure;
  {
    scan::WalkProgress progress;
    progress.hook = sampler_hook(sampler);
    std::thread ticker([&] {
      run_scan_progress(signal, std::chrono::milliseconds(100), progress, scan_sink, scan_id);
    });
    try {
      scan::WalkResult walk = scan::walk_paths(
          paths, estimate_filter_owned(brimfold::level_options(9, false)), stop, progress);
      finish_scan_progress(signal);
      ticker.join();
      {
        std::lock_guard send(scan_sink.lock);
        scan_sink.channel(scan_finished_json(scan_id, scan_sink.seq.fetch_add(1) + 1, walk));
      }
      result.list = std::move(walk.list);
    } catch (...) {
      walk_failure = std::current_exception();
      finish_scan_progress(signal);
      ticker.join();
    }
    progress.hook = nullptr;  // the walk's reference to the sampler
  }
  close_sampler(*sampler);
  estimator.join();
  if (walk_failure) std::rethrow_exception(walk_failure);
  if (estimate_failure) std::rethrow_exception(estimate_failure);
  result.estimate_done = estimate_done;
  return result;
}

}  // namespace vortle::estimate
