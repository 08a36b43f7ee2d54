// The `--helper` command line: register, unregister and query the helper daemon, or send it one
// compress or restore request. Every run prints exactly one line.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "lib/helper/helper_wire.h"

namespace vortle::lib {

// The arguments after "--helper"; 0 after a line on standard output, 1 after one on standard
// error.
int run_helper_cli(std::span<const std::string> args);
int run_helper_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// A reply as the command line prints it: the whole reply as compact JSON with sorted keys, and
// whether it is a failure (an object whose "type" is "error").
struct CliReply {
  std::string text;
  bool failure = false;
};
CliReply cli_reply_text(const Json& reply);

}  // namespace vortle::lib
