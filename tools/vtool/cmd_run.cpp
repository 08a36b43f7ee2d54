// vtool run compress|restore PATH... [--level N] [--images jpeg|jxl]: a whole processing run
// through process_paths on the headless shell, printed as `vtool invoke` prints it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd_paths.h"
#include "command.h"
#include "lib/headless_shell.h"

namespace {

namespace app = vortle::app;

int usage() {
  std::fprintf(stderr,
               "usage: vtool run compress|restore PATH... [--level N] [--images jpeg|jxl]\n");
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
  app::Json paths = app::Json::array();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--level" && i + 1 < args.size()) {
      char* end = nullptr;
      const long level = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || level < 0 || level > 255) return usage();
      options["level"] = level;
    } else if (args[i] == "--images" && i + 1 < args.size()) {
      const std::string& format = args[++i];
      if (format != "jpeg" && format != "jxl") return usage();
      options["imageCompressionEnabled"] = true;
      options["outputFormat"] = format;
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      paths.push_back(vtool::absolute_text(args[i]));
    }
  }
  if (paths.empty()) return usage();
  app::HeadlessApp headless;
  bool failed = false;
  headless.invoke("process_paths", {{"paths", paths}, {"mode", args[0]}, {"options", options}},
                  [&](const app::HeadlessRecord& r) {
                    failed = r.kind == app::HeadlessRecord::Kind::error;
                    std::cout << r.line().dump() << '\n' << std::flush;
                  });
  return failed ? 1 : 0;
}

const vtool::Register reg("run",
                          {"run compress|restore PATH... [--level N] [--images jpeg|jxl]", run});

}  // namespace
