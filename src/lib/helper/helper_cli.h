// The `--helper` command line: register, unregister and query the helper daemon, or send it one
// compress or restore request. Every run prints exactly one line.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "lib/helper/helper_wire.h"

namespace vortle::lib {

// The arguments after "--helper"; 0 after a line on standard output, 1 after one on standard
// error.
int run_helper_cli(std::span<const std::string> args);
int run_helper_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// A reply to a `mode` request as the command line prints it: the whole reply as compact JSON with
// sorted keys, and whether it is a failure: an error, or a result that is no done compress or
// restore (a failed check, a cancel, an answer that cannot be read), which leaves the file as
// it was. A file left unchanged on purpose is no failure.
struct CliReply {
  std::string text;
  bool failure = false;
};
CliReply cli_reply_text(const Json& reply, std::string_view mode);

}  // namespace vortle::lib
