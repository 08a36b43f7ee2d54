// vtool restore PATH...
// Restores each file in-process with the engine and prints one JSON line per outcome or error. A
// folder is refused: this command takes single files, and `vtool run restore` takes folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "cmd_paths.h"
#include "command.h"
#include "lib/app/stop_signals.h"
#include "platform/stat.h"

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
    nlohmann::json j{{"path", p}};
    struct ::stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      status = 1;
      j["error"] = {{"kind", "other"}, {"message", "a folder; restore one file at a time"}};
      std::fprintf(stderr,
                   "vtool restore: %s is a folder, and this command restores single files: "
                   "restore a folder with `vtool run restore %s`\n",
                   p.c_str(), p.c_str());
      std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      continue;
    }
    // Looked at before: afterwards a restored file is plain either way.
    // A status that could not be read says nothing either way.
    const auto before = vortle::platform::lstat(p.c_str());
    const bool was_plain = before && (before->st_flags & vortle::platform::UF_COMPRESSED) == 0;
    auto r = restore_path(p);
    if (r) {
      if (was_plain)
        std::fprintf(stderr, "vtool restore: %s was not compressed; it is left as it was\n",
                     p.c_str());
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
