/*
 * Runs one helper command from the command line and turns its result into a line of text and an
 * exit code: 0 with the text on `out`, 1 with the text on `err`. run_helper_cli picks the action
 * from the first argument; compress and restore go over the helper socket as a single request,
 * while the other commands deal with the helper's registration and status.
 */
#include "lib/helper_cli.h"

#include <iostream>
#include <optional>

#include "brimfold/src/fsops.h"
#include "lib/helper_connection.h"
#include "lib/helper_protocol.h"
#include "lib/helper_registration.h"
#include "lib/helper_socket.h"
#include "platform/service_registry.h"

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

// The status read after the attempt decides, not the attempt's own result: a registration that
// reports an error still succeeds when the service is enabled. The approval case comes before the
// error text, so the user is sent to the settings pane rather than shown a bare failure.
int register_once(std::ostream& out, std::ostream& err) {
  using platform::SMAppService;
  const SMAppService service = SMAppService::daemonServiceWithPlistName(kHelperPlistName);
  std::optional<platform::NSError> error;
  const bool registered = service.registerAndReturnError(&error);
  const long status = service.status();
  if (status == platform::SMAppServiceStatusEnabled)
    return succeed(out, "Successfully registered daemon.");
  if (status == platform::SMAppServiceStatusRequiresApproval) {
    SMAppService::openSystemSettingsLoginItems();
    return fail(err, "Approve Vortle in System Settings > General > Login Items, then try again.");
  }
  if (!registered) {
    return fail(err, "Error: " + (error ? error->localizedDescription
                                        : std::string("The operation couldn't be completed.")));
  }
  return fail(err, "Registration did not take effect (" + status_text_for(status) + ")");
}

// Failing to connect and failing to get a reply share one message prefix; a reply that arrives is
// printed as JSON even when it reports an error.
int one_request(const std::string& mode, const std::string& path, std::ostream& out,
                std::ostream& err) {
  auto connection = connect_helper(helper_socket_path());
  if (!connection) return fail(err, "Daemon request failed: " + connection.error().to_string());
  const ProcessRequest request{brimfold::random_uuid(), mode, path, std::nullopt};
  auto reply = helper_request(*connection, request.to_json());
  if (!reply) return fail(err, "Daemon request failed: " + reply.error().to_string());
  const CliReply shown = cli_reply_text(*reply);
  return shown.failure ? fail(err, shown.text) : succeed(out, shown.text);
}

}  // namespace

CliReply cli_reply_text(const Json& reply) {
  std::string text = json_line(reply);
  // Drops the newline json_line added, since succeed and fail write their own.
  text.pop_back();
  return {std::move(text), has_type(reply, "error")};
}

int run_helper_cli(std::span<const std::string> args) {
  return run_helper_cli(args, std::cout, std::cerr);
}

int run_helper_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return fail(err, kUsage);
  const std::string& command = args[0];
  if (command == "status") return succeed(out, helper_status_text());
  if (command == "register") return register_once(out, err);
  if (command == "unregister") {
    auto r = unregister_helper();
    return r ? succeed(out, *r) : fail(err, r.error());
  }
  if (command == "compress" || command == "restore") {
    // Arguments after the path are ignored: "compress /a /b" requests /a alone.
    if (args.size() < 2) return fail(err, "usage: --helper " + command + " <path>");
    return one_request(command, args[1], out, err);
  }
  return fail(err, kUsage);
}

}  // namespace vortle::lib
