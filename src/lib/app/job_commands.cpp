/*
 * Carries out the commands that run scans, measurements and estimates, and those that cancel or
 * pause them. A long command checks its arguments, publishes a shared stop flag, runs the job
 * through `run_blocking` while records go out on the page's channels, and then cleans up and
 * answers. Cancelling works through those flags: another call raises one and the job that watches
 * it ends by itself. A scan whose estimate did not finish leaves its file list in the current
 * slot, where `cmd_estimate_scan` picks it up. The slot and the estimate flag are touched under
 * their own mutexes, which are not held while a job runs.
 */
#include "lib/app/job_commands.h"

#include <cstdint>
#include <functional>
#include <memory>

#include "estimate/list_estimate.h"
#include "estimate/scan_job.h"
#include "lib/app/task_runtime.h"
#include "measure/measure_command.h"

namespace vortle::app {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

estimate::EstimateChannel estimate_channel(const ChannelPtr& channel) {
  return [channel](const std::string& json) { return send_json_text(*channel, json); };
}

// A sender of JSON records for the scan and measure jobs, which do not look at the outcome.
std::function<void(const std::string&)> json_sender(ChannelPtr channel) {
  return
      [channel = std::move(channel)](const std::string& json) { send_json_text(*channel, json); };
}

// The estimate settings every estimate command takes.
struct EstimateSettings {
  std::vector<std::uint8_t> levels;
  bool recompress = false;
};

// Levels are checked before `recompress`, so when both are bad the error is the one about the
// levels. A missing `recompress` means false.
ArgResult<EstimateSettings> estimate_settings(const Args& a) {
  auto levels = a.levels("levels");
  if (!levels) return std::unexpected(levels.error());
  auto recompress = a.optional_boolean("recompress");
  if (!recompress) return std::unexpected(recompress.error());
  return EstimateSettings{*std::move(levels), recompress->value_or(false)};
}

// The records of an estimate for paths open with their kind.
bool is_terminal_record(std::string_view json) {
  return json.starts_with(R"({"kind":"done")") || json.starts_with(R"({"kind":"error")") ||
         json.starts_with(R"({"kind":"cancelled")");
}

}  // namespace

bool valid_scan_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // Bytes are tested, not characters: "scan_1-a" passes, while an accented letter in UTF-8 fails
  // on its first byte.
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool send_json_text(Channel& channel, const std::string& json) {
  try {
    Json record = Json::parse(json, nullptr, false);
    // Text that does not parse as JSON is sent as a JSON string instead of being dropped.
    channel.send(record.is_discarded() ? Json(json) : record);
    return true;
  } catch (...) {
    // A failed send is the sender's to ignore; it must not end the job that sent it.
    return false;
  }
}

void cmd_start_scan(Call& call) {
  const Args a = call.args();
  auto scan_id = a.text("scanId");
  if (!scan_id) return call.reject(scan_id.error());
  auto paths = a.texts("paths");
  if (!paths) return call.reject(paths.error());
  auto settings = estimate_settings(a);
  if (!settings) return call.reject(settings.error());
  auto on_scan = a.channel("onScan");
  if (!on_scan) return call.reject(on_scan.error());
  auto on_estimate = a.channel("onEstimate");
  if (!on_estimate) return call.reject(on_estimate.error());
  AppState& state = call.managed.state;

  if (!valid_scan_id(*scan_id)) return call.reject(kInvalidScanIdText);

  ScanSlot slot;
  slot.scan_id = *scan_id;
  // The shared flags and counter are copied before `slot` is moved away. The job goes on watching
  // the same flags after a newer scan has replaced the slot, which is how that scan can stop it.
  Flag stop = slot.stop_flag;
  Flag abort = slot.estimate_flag;
  Counter counter = slot.event_counter;
  {
    std::lock_guard lock(state.current_scan.mutex);
    // Both flags of the previous scan are raised before its slot is overwritten, since the state
    // has no way to reach them afterwards.
    if (state.current_scan.slot) {
      state.current_scan.slot->stop_flag->exchange(true);
      state.current_scan.slot->estimate_flag->exchange(true);
    }
    state.current_scan.slot = std::move(slot);
  }

  estimate::EstimateSink sink(counter, estimate_channel(*on_estimate));
  // The lambda borrows locals by reference, so the job has to be over before this function moves
  // on.
  auto job = run_blocking([&] {
    return estimate::run_start_scan(*scan_id, *paths, settings->levels, sink, json_sender(*on_scan),
                                    *stop, *abort, settings->recompress);
  });
  // Comes before the look at the job's error, so the stream is closed after a failure too.
  estimate::close_estimate_stream(sink, *scan_id);
  if (!job) return call.reject(job.error());
  if (!job->estimate_done) {
    auto list = std::make_shared<const scan::ScanList>(std::move(job->list));
    std::lock_guard lock(state.current_scan.mutex);
    // The id is compared again because another call may have replaced or dropped the slot while
    // the job ran; the list is then let go.
    if (state.current_scan.slot && state.current_scan.slot->scan_id == *scan_id) {
      state.current_scan.slot->stored_list = std::move(list);
    }
  }
  call.resolve(nullptr);
}

void cmd_cancel_scan(Call& call) {
  auto scan_id = call.args().text("scanId");
  if (!scan_id) return call.reject(scan_id.error());
  AppState& state = call.managed.state;
  {
    std::lock_guard lock(state.current_scan.mutex);
    if (state.current_scan.slot && state.current_scan.slot->scan_id == *scan_id) {
      // Raises the stop flag alone: the slot stays and `estimate_flag` is left as it is. An id
      // that is not current changes nothing and still resolves.
      state.current_scan.slot->stop_flag->exchange(true);
    }
  }
  call.resolve(nullptr);
}

void cmd_measure_paths(Call& call) {
  const Args a = call.args();
  auto measure_id = a.text("measureId");
  if (!measure_id) return call.reject(measure_id.error());
  auto paths = a.texts("paths");
  if (!paths) return call.reject(paths.error());
  auto on_measured = a.channel("onMeasured");
  if (!on_measured) return call.reject(on_measured.error());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Registered before the job starts, so a cancel can reach it from the beginning, and removed
  // before the error check, so a failed job leaves no entry behind.
  measure::register_measurement(*measure_id, flag);
  auto job =
      run_blocking([&] { measure::run_measure_paths(*paths, *flag, json_sender(*on_measured)); });
  measure::unregister_measurement(flag);
  if (!job) return call.reject(job.error());
  call.resolve(nullptr);
}

void cmd_cancel_measure(Call& call) {
  auto measure_id = call.args().text("measureId");
  if (!measure_id) return call.reject(measure_id.error());
  measure::cancel_measurement(*measure_id);
  call.resolve(nullptr);
}

void cmd_estimate_levels(Call& call) {
  const Args a = call.args();
  auto paths = a.texts("paths");
  if (!paths) return call.reject(paths.error());
  auto settings = estimate_settings(a);
  if (!settings) return call.reject(settings.error());
  auto on_event = a.channel("onEvent");
  if (!on_event) return call.reject(on_event.error());
  AppState& state = call.managed.state;

  Flag flag = make_flag();
  {
    std::lock_guard lock(state.estimate_cancel.mutex);
    // A new estimate stops the one before it and takes over the single place for a flag.
    if (state.estimate_cancel.flag) state.estimate_cancel.flag->exchange(true);
    state.estimate_cancel.flag = flag;
  }
  // Whether the run's last record went out: a run that broke before it gets the closing error
  // record, so the page never waits for an end that does not come and never sees two ends.
  bool ended = false;
  const estimate::EstimateChannel send = estimate_channel(*on_event);
  const estimate::EstimateChannel channel = [&](const std::string& json) {
    // A progress record sets this to false and a closing {"kind":"done" record sets it to true, so
    // the value left at the end describes the last record.
    ended = is_terminal_record(json);
    return send(json);
  };
  auto job = run_blocking([&] {
    estimate::run_estimate_levels(*paths, settings->levels, settings->recompress, channel, *flag);
  });
  if (!job && !ended) {
    estimate::serialize_estimate_event(
        send, estimate::ErrorEvent{std::string(estimate::kEstimateStoppedText)});
  }
  {
    std::lock_guard lock(state.estimate_cancel.mutex);
    // Compared by identity: a newer call may have put its own flag here, and clearing that one
    // would put it out of reach of `cmd_abort_estimate`.
    if (state.estimate_cancel.flag == flag) state.estimate_cancel.flag.reset();
  }
  call.resolve(nullptr);
}

void cmd_estimate_scan(Call& call) {
  const Args a = call.args();
  auto scan_id = a.text("scanId");
  if (!scan_id) return call.reject(scan_id.error());
  auto settings = estimate_settings(a);
  if (!settings) return call.reject(settings.error());
  auto on_estimate = a.channel("onEstimate");
  if (!on_estimate) return call.reject(on_estimate.error());
  AppState& state = call.managed.state;

  std::shared_ptr<const scan::ScanList> list;
  Flag flag = make_flag();
  Counter counter;
  {
    std::lock_guard lock(state.current_scan.mutex);
    auto& slot = state.current_scan.slot;
    if (!slot || slot->scan_id != *scan_id || !slot->stored_list) {
      return call.reject(kListGoneText);
    }
    // Sharing the list keeps it alive when the slot is replaced during the run.
    list = slot->stored_list;
    // After the swap the slot holds the new flag and `flag` the old one. Once the old one is
    // raised, `flag` is pointed at the new one, which this run watches.
    std::swap(slot->estimate_flag, flag);
    flag->exchange(true);  // the estimate that watched the old flag stops
    flag = slot->estimate_flag;
    counter = slot->event_counter;
  }

  estimate::EstimateSink sink(counter, estimate_channel(*on_estimate));
  auto job = run_blocking([&] {
    return estimate::run_estimate_scan(*scan_id, settings->levels, sink, list, *flag,
                                       settings->recompress);
  });
  estimate::close_estimate_stream(sink, *scan_id);
  // A failed job or a false result keeps the list, so the estimate can be asked for again. After a
  // true result the next request for this scan is rejected with `kListGoneText`.
  if (job && *job) {
    std::lock_guard lock(state.current_scan.mutex);
    auto& slot = state.current_scan.slot;
    if (slot && slot->scan_id == *scan_id) slot->stored_list.reset();
  }
  call.resolve(nullptr);
}

void cmd_toggle_pause(Call& call) {
  AppState& state = call.managed.state;
  auto paused = call.args().boolean("paused");
  if (!paused) return call.reject(paused.error());
  // Stores the value it is given and does not flip the current one, so repeating a call changes
  // nothing.
  state.paused.store(*paused);
  call.resolve(nullptr);
}

}  // namespace vortle::app
