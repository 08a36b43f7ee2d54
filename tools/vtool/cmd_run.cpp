// vtool run compress|restore PATH... [--level N] [--images jpeg|jxl|off]: a whole processing run
// through process_paths on the headless shell, printed as `vtool invoke` prints it. It exits 0
// only when the run did everything it was asked, leaving alone only what it skips by its rules:
// a failed file, a root it could not process (missing, not a file or folder, read-only), an entry
// the walk could not read or a place privacy protection kept it out of makes it exit 1, as does a
// run that failed or ended without its last report; the failures are named on standard error. A
// restore converts photos back too unless told otherwise, for that is what undoes a compression.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd_paths.h"
#include "command.h"
#include "lib/app/headless_shell.h"
#include "lib/app/stop_signals.h"
#include "lib/runs/process_run.h"

namespace {

namespace app = vortle::app;

// What the "done" payload says the run left undone; empty when it did everything.
std::vector<std::string> undone(const app::Json& done) {
  std::vector<std::string> out;
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = done.find(key);
    if (it == done.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto failed = count("failedCount"), total = count("totalFiles"),
             blocked = count("privacyBlockedCount");
  if (!failed || !total || !blocked) return {"vtool run: the run's last report carries no counts"};
  std::uint64_t named = 0;
  const auto failures = done.find("failures");
  if (failures != done.end() && failures->is_array()) {
    for (const auto& f : *failures) {
      if (!f.is_object()) continue;
      out.push_back(f.value("path", "?") + ": " + f.value("reason", "failed"));
      ++named;
    }
  }
  if (*failed > named && named != 0)
    out.push_back("... and " + std::to_string(*failed - named) + " more");
  if (*failed != 0)
    out.push_back("vtool run: " + std::to_string(*failed) + " of " + std::to_string(*total) +
                  " files failed");
  if (*blocked != 0)
    out.push_back("vtool run: privacy protection kept the run out of " + std::to_string(*blocked) +
                  (*blocked == 1 ? " place" : " places"));
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: vtool run compress|restore PATH... [--level N] [--images jpeg|jxl|off]\n"
               "  a restore converts photos back unless --images off is given\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "compress" && args[0] != "restore")) return usage();
  app::Json options = {{"imageCompressionEnabled", false},
                       {"outputFormat", "jpeg"},
                       {"effort", 7},
                       {"nativeAlgo", "automatic"},
                       {"level", 9},
                       {"recompress", false}};
  const bool restore = args[0] == "restore";
  // Undoing everything includes the photos a compression converted.
  if (restore) {
    options["imageCompressionEnabled"] = true;
    options["outputFormat"] = "jxl";
  }
  app::Json paths = app::Json::array();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--level" && i + 1 < args.size()) {
      char* end = nullptr;
      const long level = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || level < 0 || level > 255) return usage();
      options["level"] = level;
    } else if (args[i] == "--images" && i + 1 < args.size()) {
      const std::string& format = args[++i];
      if (format != "jpeg" && format != "jxl" && format != "off") return usage();
      options["imageCompressionEnabled"] = format != "off";
      if (format != "off") options["outputFormat"] = format;
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      paths.push_back(vtool::absolute_text(args[i]));
    }
  }
  if (paths.empty()) return usage();
  if (!restore)
    std::fputs(
        "vtool run: other programs read a compressed file's compressed form, not its contents, "
        "until it is restored (vtool run restore PATH)\n",
        stderr);
  // A stop signal aborts the run as the window's Stop does, so the files in flight give up and
  // take their staged clones with them; the command then ends as the signal would have ended it.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  app::AppState* state = nullptr;
  app::StopSignals stop([&](int) {
    std::unique_lock lock(m);
    // Aborted again until the run is over: a signal before the run began its own count must
    // still reach it.
    while (!finished) {
      if (state != nullptr) app::abort_current_run(*state);
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  });
  int status = 0;
  {
    app::HeadlessApp headless;
    {
      std::lock_guard lock(m);
      state = &headless.state;
    }
    bool failed = false;
    std::optional<app::Json> done;
    app::SpaceWaitNotice notice;
    headless.invoke(
        "process_paths", {{"paths", paths}, {"mode", args[0]}, {"options", options}},
        [&](const app::HeadlessRecord& r) {
          failed = failed || r.kind == app::HeadlessRecord::Kind::error;
          std::cout << r.line().dump() << '\n' << std::flush;
          if (r.kind != app::HeadlessRecord::Kind::event || r.name != app::kProgressEvent) return;
          if (auto line = notice.line_for(r.value)) std::fputs(line->c_str(), stderr);
          if (!r.value.is_object() || r.value.value("phase", "") != "done") return;
          done = r.value;
        });
    {
      std::lock_guard lock(m);
      finished = true;
      state = nullptr;
    }
    cv.notify_all();
    stop.disarm();
    if (!failed) {
      const std::vector<std::string> left =
          done ? undone(*done)
               : std::vector<std::string>{"vtool run: the run ended without its last report"};
      for (const std::string& line : left) std::cerr << line << '\n';
      failed = !left.empty();
    }
    status = failed ? 1 : 0;
  }
  std::cout << std::flush;
  return stop.finish(status);
}

const vtool::Register reg("run",
                          {"run compress|restore PATH... [--level N] [--images jpeg|jxl|off]",
                           run});

}  // namespace
