// vtool restore PATH...
// Restores each path in-process with the engine and prints one JSON line per outcome or error.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "cmd_paths.h"
#include "command.h"
#include "lib/app/stop_signals.h"

namespace {

using namespace vortle::brimfold;

using vtool::absolute_text;

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vtool restore PATH...\n");
    return 2;
  }
  int status = 0;
  // A restore cannot be given up half-way: a stop signal lets the file in hand finish (and its
  // staged clone go) and starts no further one; the command then ends as the signal would.
  vortle::app::StopSignals stop([](int) {});
  for (const std::string& arg : args) {
    if (stop.received() != 0) break;
    const std::string p = absolute_text(arg);
    auto r = restore_path(p);
    nlohmann::json j{{"path", p}};
    if (r) {
      j["originalSize"] = r->original_size;
      j["compressedSize"] = r->compressed_size;
    } else {
      status = 1;
      j["error"] = {{"kind", r.error().kind == FileOpError::Kind::NoSpace ? "noSpace" : "other"},
                    {"message", r.error().message}};
    }
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  std::fflush(stdout);
  return stop.finish(status);
}

vtool::Register r("restore", {"restore PATH...", run});

}  // namespace
