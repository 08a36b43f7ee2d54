/*
 * Runs a scan from the command line and prints one JSON report. With estimation on, an estimator
 * thread consumes the sampler's chunks while the walk on the calling thread feeds it; closing the
 * sampler after the walk lets the estimator finish, and its events are collected under a lock. A
 * ticker thread reports progress during the walk. The report is built only after these threads
 * have been joined, so it reads their results without further locking.
 */
#include "estimate/scan_cli.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "estimate/est_scan_progress.h"
#include "estimate/sampler.h"
#include "estimate/scan_estimate.h"
#include "images/tools.h"
#include "platform/qos_thread.h"
#include "qos/qos.h"
#include "scan/walk_json.h"

namespace vortle::estimate {
namespace {

using Json = nlohmann::json;  // std::map objects: keys come out in ascending byte order

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// JSON has no NaN or infinity, so such values are written as null.
Json double_json(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json counters_json(const scan::ScanCounters& c) {
  Json j = Json::object();
  j["files"] = c.files;
  j["bytes"] = c.bytes;
  j["logicalBytes"] = c.logicalBytes;
  j["jpegFiles"] = c.jpegFiles;
  j["jpegBytes"] = c.jpegBytes;
  j["linkedFiles"] = c.linkedFiles;
  j["extraLinks"] = c.extraLinks;
  j["symlinks"] = c.symlinks;
  j["privacyBlocked"] = c.privacyBlocked;
  j["permissionDenied"] = c.permissionDenied;
  j["vanished"] = c.vanished;
  j["otherErrors"] = c.otherErrors;
  return j;
}

// The variant's type selects the fields at compile time. An event type without a branch here
// yields an object holding only its kind.
Json event_json(const EstimateEvent& event) {
  Json j = Json::object();
  j["kind"] = std::string(event_kind_name(event));
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PartialEvent>) {
          j["level"] = e.level;
          j["savedBytes"] = e.saved_bytes;
          j["eligibleBytes"] = e.eligible_bytes;
        } else if constexpr (std::is_same_v<T, WalkedEvent>) {
          j["files"] = e.files;
          j["eligibleBytes"] = e.eligible_bytes;
        } else if constexpr (std::is_same_v<T, LevelEvent>) {
          j["level"] = e.level;
          j["savedBytes"] = e.saved_bytes;
          j["savedBytesStderr"] = e.saved_bytes_stderr;
          j["predictedSeconds"] = double_json(e.predicted_seconds);
          j["sampleBytes"] = e.sample_bytes;
        } else if constexpr (std::is_same_v<T, PhotosEvent>) {
          j["files"] = e.files;
          j["photoBytes"] = e.photo_bytes;
          j["jxlSavedBytes"] = e.jxl_saved_bytes;
          j["jpegSavedBytes"] = e.jpeg_saved_bytes;
          j["jxlSeconds"] = double_json(e.jxl_seconds);
          Json list = Json::array();
          for (const auto& s : e.jpeg_seconds) {
            Json o = Json::object();
            o["level"] = s.level;
            o["seconds"] = double_json(s.seconds);
            list.push_back(std::move(o));
          }
          j["jpegSeconds"] = std::move(list);
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          j["message"] = e.message;
        }
      },
      event);
  return j;
}

}  // namespace

// Accepts decimal digits with one optional leading plus sign. An empty text, a lone plus, any
// other character or a value above max gives nothing. max must be at least 9, so that max - d
// cannot wrap.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, so v cannot overflow. With max 255, the last digit of
    // "256" compares 25 with (255 - 6) / 10 = 24 and is refused, while "255" compares 25 with 25
    // and passes.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The error is the line to print above the usage text; an empty one means the usage text alone.
// Anything that is not a known option counts as a path, even when it starts with a dash. A
// repeated option overwrites the earlier value.
std::expected<ScanCliOptions, std::string> parse_scan_args(const std::vector<std::string>& args) {
  ScanCliOptions o;
  const auto usage = [](std::string line) { return std::unexpected(std::move(line)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--level") {
      if (i + 1 >= args.size()) return usage("");
      auto v = parse_unsigned(args[++i], 255);
      if (!v) return usage("invalid level: " + args[i]);
      // The limit of 255 given to parse_unsigned makes this narrowing lossless.
      o.level = static_cast<std::uint8_t>(*v);
    } else if (a == "--no-estimate") {
      o.estimate = false;
    } else if (a == "--cancel-after-ms") {
      if (i + 1 >= args.size()) return usage("");
      auto v = parse_unsigned(args[++i], UINT64_MAX);
      if (!v) return usage("invalid cancel-after-ms: " + args[i]);
      o.cancel_after_ms = *v;
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.empty()) return usage("");
  return o;
}

// Folder order is the priority: all candidates of one folder are tried before the next folder, and
// the first path that stat can reach wins.
std::optional<std::string> find_shipped_tool(const std::vector<std::string>& folders,
                                             const std::string& name) {
  for (const auto& folder : folders) {
    for (const auto& c : images::tool_candidates(folder, name)) {
      struct ::stat st {};
      if (::stat(c.c_str(), &st) == 0) return c;
    }
  }
  return std::nullopt;
}

std::vector<std::string> default_tool_folders() {
  std::vector<std::string> folders;
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator and cuts long paths silently, so a result that fills the buffer
  // may be incomplete and is ignored.
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    exe.resize(static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash != std::string::npos) {
      // For /opt/app/bin/tool this gives /opt/app/bin/../Resources. A slash at index 0 keeps one
      // character, so that the root folder does not become an empty string.
      folders.push_back(exe.substr(0, slash == 0 ? 1 : slash) + "/../Resources");
    }
  }
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
    // Cuts the 4096-byte buffer at the terminator getcwd wrote; otherwise the folder would carry
    // trailing zero bytes.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    folders.push_back(cwd);
  }
  // The distribution installs the tools under /usr (see the image tools' own lookup).
  folders.emplace_back(images::kSystemToolFolder);
  return folders;
}

// Runs on a detached thread that may outlast the scan, which is why it shares ownership of the
// flag instead of referring to it.
void cancel_after_timer(std::shared_ptr<std::atomic<bool>> flag, std::uint64_t ms) {
  if (ms > 0) {
    struct ::timespec left {};
    // nanosleep needs the nanoseconds below one second, so 1500 ms becomes 1 s and 500000000 ns.
    left.tv_sec = static_cast<std::time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    // An interrupted sleep writes the remaining time back into left, so the loop continues the
    // wait rather than starting it over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  flag->store(true);
}

CliScanResult run_cli_walk(const std::vector<std::string>& paths,
                           const std::shared_ptr<ScanSampler>& sampler,
                           const std::atomic<bool>& cancel,
                           std::atomic<std::uint64_t>& progress_messages) {
  // The filter always uses the options of level 9, so the requested level does not change which
  // files are listed. It holds its own copy of them.
  const brimfold::EngineOptions options = brimfold::level_options(9, false);
  scan::WalkFilter filter = [options](const scan::FileStat& st) {
    return is_estimate_eligible(options, st);
  };
  scan::WalkProgress progress;
  // Without a sampler the hook stays empty and the walk only counts and lists files.
  if (sampler) {
    progress.hook = [sampler](std::string_view folder, std::string_view name, std::uint64_t size) {
      feed_sampler(*sampler, folder, name, size);
    };
  }
  ScanProgressState state;
  CliScanSink sink;
  sink.progress_messages = &progress_messages;
  // The ticker refers to local state, progress and sink, so it must be joined before this function
  // returns.
  std::thread ticker([&] { run_cli_scan_progress(state, kScanProgressTick, progress, sink); });
  scan::WalkResult walk = scan::walk_paths(paths, filter, cancel, progress);
  // Tells the ticker to stop, which has to come before the join. The finished event is sent after
  // the join, so no progress message can follow it.
  finish_scan_progress(state);
  ticker.join();
  {
    CliScanEvent finished;
    finished.finished = true;
    // A copy, because the roots are still needed for the totals and the result below.
    finished.roots = walk.roots;
    sink.send(std::move(finished));
  }
  progress.hook = nullptr;  // releases the walk's reference to the sampler

  CliScanResult r;
  // Must run before the next statement moves the roots away.
  r.totals = scan::sum_root_counters(walk.roots);
  r.roots = std::move(walk.roots);
  r.list_files = walk.list.size();
  r.list_bytes = walk.list.total_bytes();
  r.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(walk.elapsed).count());
  r.partial = walk.partial;
  r.estimate_supported = true;
  return r;
}

void collect_cli_estimate_event(CliEstimateCollector& collector, EstimateEvent event) {
  std::lock_guard g(collector.lock);
  collector.events.push_back(std::move(event));
}

// A walk time of 0 stands for no separate measurement, and the whole run then counts as walk.
// Total 1200 with walk 900 gives 300 for the estimate; total 1200 with walk 0 gives 1200 and 0. A
// walk longer than the total gives 0 instead of wrapping.
CliTimings cli_timings(std::uint64_t total_ms, std::uint64_t walk_ms) {
  CliTimings t;
  t.total_ms = total_ms;
  t.walk_ms = walk_ms == 0 ? total_ms : walk_ms;
  t.estimate_ms = t.total_ms >= t.walk_ms ? t.total_ms - t.walk_ms : 0;
  return t;
}

std::optional<std::uint64_t> peak_rss_bytes() {
  struct ::rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_maxrss < 0) return std::nullopt;
  // Linux reports kibibytes where the original platform reports bytes.
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024u;
}

std::string scan_report_text(const CliScanResult& result, std::uint64_t progress_messages,
                             const std::optional<std::vector<EstimateEvent>>& events,
                             const CliTimings& timings, std::optional<std::uint64_t> max_rss) {
  Json report = Json::object();
  report["elapsedMs"] = result.elapsed_ms;
  // An empty event list is reported as null, just like an absent one.
  if (events && !events->empty()) {
    Json list = Json::array();
    for (const auto& e : *events) list.push_back(event_json(e));
    report["estimate"] = std::move(list);
  } else {
    report["estimate"] = nullptr;
  }
  report["estimateSupported"] = result.estimate_supported;
  report["listBytes"] = result.list_bytes;
  report["listFiles"] = result.list_files;
  report["maxRssBytes"] = max_rss ? Json(*max_rss) : Json(nullptr);
  report["partial"] = result.partial;
  report["progressMessages"] = progress_messages;
  Json roots = Json::array();
  for (const auto& r : result.roots) roots.push_back(Json(scan::root_result_json(r)));
  report["roots"] = std::move(roots);
  Json timing = Json::object();
  timing["estimateMs"] = timings.estimate_ms;
  timing["totalMs"] = timings.total_ms;
  timing["walkMs"] = timings.walk_ms;
  report["timings"] = std::move(timing);
  report["totals"] = counters_json(result.totals);
  // Paths are bytes: text that is not valid UTF-8 is written with replacement characters.
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Returns 2 when the arguments cannot be parsed and 0 after a run, including one whose walk was
// cut short; the report's partial field carries that difference. Streams missing from env fall
// back to the standard ones.
int run_scan_cli(const std::vector<std::string>& args, const ScanCliEnvironment& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  const auto opts = parse_scan_args(args);
  if (!opts) {
    if (!opts.error().empty()) err << opts.error() << "\n";
    err << kScanUsage << "\n";
    err.flush();
    return 2;
  }
  qos::ensure_global_pool();
  qos::UtilityQosScope utility;  // the caller's class comes back when the run ends

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // An absent option does not compare equal to 0, so this branch needs an explicit zero.
  if (opts->cancel_after_ms == 0u) {
    cancel->store(true);  // no wait: set before the walk starts, not whenever a thread runs
  } else if (opts->cancel_after_ms) {
    std::thread(cancel_after_timer, cancel, *opts->cancel_after_ms).detach();
  }
  std::atomic<std::uint64_t> progress_messages{0};
  CliEstimateCollector collector;
  // The clock starts before the tool lookup, so the walk and total times both include that setup.
  collector.start = std::chrono::steady_clock::now();

  CliScanResult result;
  if (opts->estimate) {
    const std::vector<std::string> folders =
        env.tool_folders ? *env.tool_folders : default_tool_folders();
    std::optional<images::ImageTools> tools;
    auto cjxl = find_shipped_tool(folders, "cjxl");
    auto jpegtran = find_shipped_tool(folders, "jpegtran");
    // The pair is used only when both tools were found; with one missing, the process-wide store
    // decides instead.
    if (cjxl && jpegtran) {
      // The process-wide store has no direct setter; its own lookup over the same folders
      // (resources, current folder, system folder) fills it when it is still empty.
      if (!images::image_tools() && !folders.empty()) {
        images::resolve_image_tools(images::ToolLocations{folders.front(), true});
      }
      tools = images::ImageTools{*cjxl, *jpegtran};
    } else {
      tools = images::image_tools();
    }
    EstimateConfig config = make_estimate_config(false, tools);
    std::shared_ptr<ScanSampler> sampler = make_scan_sampler(config);
    std::atomic<bool> estimate_cancel{false};  // nothing sets it: a cut walk is still estimated
    const std::vector<std::uint8_t> levels{opts->level};
    // Starts before the walk so that chunks are taken while files still arrive. The lambda refers
    // to locals of this block, which the join below keeps alive long enough.
    std::thread estimator([&] {
      run_cli_estimate(sampler, levels, estimate_cancel, [&](EstimateEvent e) {
        collect_cli_estimate_event(collector, std::move(e));
      });
    });
    result = run_cli_walk(opts->paths, sampler, *cancel, progress_messages);
    // The walk alone: the estimate goes on after it (its `walked` record comes at its end).
    collector.walk_ms = ms_since(collector.start);
    // next_chunk_batch reports the end of the stream only once the sampler is closed, so the close
    // has to come before the join.
    close_sampler(*sampler);
    estimator.join();
  } else {
    result = run_cli_walk(opts->paths, nullptr, *cancel, progress_messages);  // all walk
  }

  // The estimator has been joined or was never started, so the events can be moved out without the
  // collector's lock.
  std::vector<EstimateEvent> events = std::move(collector.events);
  const CliTimings timings = cli_timings(ms_since(collector.start), collector.walk_ms);
  std::optional<std::vector<EstimateEvent>> listed;
  if (!events.empty()) listed = std::move(events);
  out << scan_report_text(result, progress_messages.load(), listed, timings, peak_rss_bytes());
  out.flush();
  return 0;
}

int run_scan_command(const std::vector<std::string>& args) { return run_scan_cli(args); }

}  // namespace vortle::estimate
