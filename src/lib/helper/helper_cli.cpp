#include "lib/helper/helper_cli.h"

#include <iostream>
#include <optional>

#include "brimfold/src/fsops.h"
#include "lib/helper/helper_client.h"
#include "lib/helper/helper_connection.h"
#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_registration.h"
#include "lib/helper/helper_socket.h"
#include "platform/stat.h"

namespace vortle::lib {

namespace {

constexpr const char* kUsage =
    "usage: --helper status|register|unregister|compress <path>|restore <path>";

int succeed(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
  return 0;
}

int fail(std::ostream& err, const std::string& text) {
  err << text << '\n';
  err.flush();
  return 1;
}

// An existing file that is not compressed.
bool is_plain_file(const std::string& path) {
  auto st = platform::lstat(path.c_str());
  return st && (st->st_flags & platform::UF_COMPRESSED) == 0;
}

int one_request(const std::string& mode, const std::string& path, std::ostream& out,
                std::ostream& err) {
  const std::string socket_path = helper_socket_path();
  auto connection = connect_helper(socket_path);
  if (!connection) {
    return fail(err,
                "Daemon request failed: " +
                    helper_failure_text(connection.error(), HelperStage::Connect, socket_path));
  }
  // Looked at before the request: afterwards a restored file is plain either way.
  const bool plain_before = mode == "restore" && is_plain_file(path);
  const ProcessRequest request{brimfold::random_uuid(), mode, path, std::nullopt};
  auto reply = helper_request(*connection, request.to_json());
  if (!reply) {
    return fail(err, "Daemon request failed: " +
                         helper_failure_text(reply.error(), HelperStage::Exchange, socket_path));
  }
  const CliReply shown = cli_reply_text(*reply, mode);
  if (shown.failure) return fail(err, shown.text);
  const int status = succeed(out, shown.text);
  // The reply stays the helper's; the note goes beside it, so that scripts reading the reply
  // on standard output see it unchanged.
  if (plain_before && reply->is_object() &&
      reply->value("result", Json::object()).value("action", "") == "restored") {
    err << path << " was not compressed; it is left as it was\n";
    err.flush();
  }
  return status;
}

// One state, the one the window's helper dialog shows, then what it rests on: a helper that
// answers is running whatever the installed units say, and units that are installed are no
// running helper while nothing answers.
std::string status_line() {
#if defined(__linux__)
  const HelperSetup setup = helper_setup(std::chrono::seconds(5));
  std::string label = setup.label;
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = char(label[0] - 'a' + 'A');
  return "Status: " + label + "; " + setup.detail;
#else
  return helper_status_text();
#endif
}

}  // namespace

CliReply cli_reply_text(const Json& reply, std::string_view mode) {
  std::string text = json_line(reply);
  text.pop_back();
  bool failure = has_type(reply, "error");
  if (!failure) {
    const auto it = reply.is_object() ? reply.find("result") : reply.end();
    const Json result = reply.is_object() && it != reply.end() ? *it : Json(nullptr);
    if (mode == "restore") {
      const auto r = read_restore_result(result);
      failure = !r || !*r;
    } else {
      using O = brimfold::CompressOutcome;
      const auto r = read_compress_result(result);
      failure =
          !r || r->get_if<O::VerifyFailed>() != nullptr || r->get_if<O::Cancelled>() != nullptr;
    }
  }
  return {std::move(text), failure};
}

int run_helper_cli(std::span<const std::string> args) {
  return run_helper_cli(args, std::cout, std::cerr);
}

int run_helper_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return fail(err, kUsage);
  const std::string& command = args[0];
  if (command == "status") return succeed(out, status_line());
  if (command == "register") {
    auto r = register_from_command_line();
    return r ? succeed(out, *r) : fail(err, r.error());
  }
  if (command == "unregister") {
    auto r = unregister_helper();
    return r ? succeed(out, *r) : fail(err, r.error());
  }
  if (command == "compress" || command == "restore") {
    if (args.size() < 2) return fail(err, "usage: --helper " + command + " <path>");
    return one_request(command, args[1], out, err);
  }
  return fail(err, kUsage);
}

}  // namespace vortle::lib
