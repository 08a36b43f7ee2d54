// vtool invoke COMMAND [ARGS-JSON]: runs one named command on the headless shell and prints, one
// compact JSON line each and in order, its channel records, its events and its outcome. A string
// "$channel" in the arguments stands for a channel made for this call.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "lib/app/headless_shell.h"

namespace {

namespace app = vortle::app;

int run(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: vtool invoke COMMAND [ARGS-JSON]\n");
    return 2;
  }
  app::Json payload = app::Json::object();
  if (args.size() == 2) {
    payload = app::Json::parse(args[1], nullptr, false);
    if (payload.is_discarded()) {
      std::fprintf(stderr, "vtool invoke: the arguments are not valid JSON\n");
      return 2;
    }
  }
  app::HeadlessApp headless;
  bool failed = false;
  headless.invoke(args[0], payload, [&](const app::HeadlessRecord& r) {
    failed = failed || r.kind == app::HeadlessRecord::Kind::error;
    std::cout << r.line().dump() << '\n' << std::flush;
  });
  return failed ? 1 : 0;
}

const vtool::Register reg("invoke", {"invoke COMMAND [ARGS-JSON]", run});

}  // namespace
