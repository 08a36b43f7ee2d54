/*
 * Registers and removes the helper daemon and reports its state, along separate paths for Linux
 * and for other systems. On Linux the daemon's own answer outranks the service manager's:
 * probe_helper sends an empty line over the socket, and both helper_setup and register_on_linux
 * judge by the presence it returns. Elsewhere the service's status decides, read again after
 * registering. Where the user has work left to do on Linux, the shell commands come from
 * root_steps, either as a list or joined into one line for an error message. No state is held
 * between calls.
 */
#include "lib/helper/helper_registration.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "lib/helper/helper_connection.h"
#include "lib/helper/helper_socket.h"
#include "platform/root_only_path.h"
#include "platform/service_registry.h"

namespace vortle::lib {

using platform::NSError;
using platform::SMAppService;

namespace {

SMAppService helper_service() { return SMAppService::daemonServiceWithPlistName(kHelperPlistName); }

// Falls back to a fixed sentence when a call failed without filling in its error, so the caller
// still has text to show.
std::string description(const std::optional<NSError>& error) {
  return error ? error->localizedDescription : std::string("The operation couldn't be completed.");
}

#if defined(__linux__)
// `text` as one word of a shell command line.
std::string shell_word(const std::string& text) {
  // An empty word starts out as not plain, so it comes out as '' instead of vanishing from the
  // command line.
  bool plain = !text.empty();
  for (unsigned char c : text) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '=');
  }
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// This program's full path, when it can be read.
std::optional<std::string> own_program() {
  auto path = platform::own_program_path();
  if (!path) return std::nullopt;
  return *path;
}

std::vector<std::string> register_steps() { return root_steps(own_program(), "--helper register"); }
std::vector<std::string> daemon_steps() { return root_steps(own_program(), "--daemon"); }

// The steps as one command line, for a message of one line.
std::string one_line(const std::vector<std::string>& steps) {
  // Joined with &&, a later step runs only if the earlier one succeeded, which matters when the
  // first copies the program and the second runs the copy.
  std::string line;
  for (const std::string& step : steps) line += (line.empty() ? "" : " && ") + step;
  return line;
}

std::string units_installed_text() {
  return std::string(platform::kHelperSocketUnit) + " and " + platform::kHelperServiceUnit +
         " are installed in " + SMAppService::unit_folder() + " and enabled";
}

// Waits up to 20 re-reads `poll` apart for a socket to appear, then for its helper's answer.
HelperProbe wait_for_helper(const std::string& socket_path, std::chrono::milliseconds poll) {
  // Absent alone is worth another look; Refused and Silent mean something already holds the
  // socket, so they end the wait at once. With a poll of 100 ms the sleeps add up to at most 2
  // seconds, on top of the time the probes take.
  HelperProbe probe = probe_helper(socket_path);
  for (int rereads = 0; probe.presence == HelperPresence::Absent && rereads < 20; ++rereads) {
    std::this_thread::sleep_for(poll);
    probe = probe_helper(socket_path);
  }
  return probe;
}

// `command_line` changes the wording, not the work: it adds "Error: " to a failed registration and
// picks the longer success text. A failure does not mean nothing changed, since the units stay
// installed when the later checks fail.
std::expected<std::string, std::string> register_on_linux(std::chrono::milliseconds poll,
                                                          bool command_line) {
  const std::string socket_path = helper_socket_path();
  std::optional<NSError> error;
  if (!helper_service().registerAndReturnError(&error, socket_path)) {
    std::string text = description(error);
    // The suggested commands go through sudo, so a caller that is already root is not given them.
    if (::geteuid() != 0) text += " Run: " + one_line(register_steps());
    return std::unexpected(command_line ? "Error: " + text : text);
  }
  // The units are in place from here on, but without a running service manager nothing would open
  // the socket, so waiting for a helper would be pointless.
  if (!platform::service_manager_runs()) {
    return std::unexpected(units_installed_text() +
                           ", but no service manager runs on this machine to start them. Start "
                           "the helper yourself (it keeps running): " +
                           one_line(daemon_steps()));
  }
  const HelperProbe probe = wait_for_helper(socket_path, poll);
  if (probe.presence != HelperPresence::Answers) {
    return std::unexpected(units_installed_text() + ", but " + probe.text +
                           ". See: systemctl status " + platform::kHelperSocketUnit + " " +
                           platform::kHelperServiceUnit);
  }
  if (!command_line) return "enabled";
  return "Successfully registered daemon. " + units_installed_text() + "; " + probe.text + ".";
}
#endif

}  // namespace

std::string status_text_for(long status) {
  switch (status) {
    case platform::SMAppServiceStatusNotRegistered:
      return "Status: Not Registered";
    case platform::SMAppServiceStatusEnabled:
      return "Status: Enabled";
    case platform::SMAppServiceStatusRequiresApproval:
#if defined(__linux__)
      return "Status: Installed but not enabled";
#else
      return "Status: Requires Approval";
#endif
    case platform::SMAppServiceStatusNotFound:
      return "Status: Not Found";
    default:
      return "Status: Unknown";
  }
}

std::string helper_status_text() {
  const SMAppService service = helper_service();
  std::string text = status_text_for(service.status());
#if defined(__linux__)
  // Two masked units add " (a, b masked)" to the status, one adds " (a masked)", and an empty list
  // leaves the text as it is.
  const std::vector<std::string> masked = service.masked_units();
  for (std::size_t i = 0; i < masked.size(); ++i)
    text += (i == 0 ? " (" : ", ") + masked[i] + (i + 1 == masked.size() ? " masked)" : "");
#endif
  return text;
}

HelperProbe probe_helper(const std::string& socket_path, std::chrono::milliseconds timeout) {
  // The whole probe within its time: any local user can fill the daemon's queue.
  auto connection = connect_helper(socket_path, timeout);
  if (!connection) {
    // EAGAIN is how a timed-out connect on a local socket ends: a listener exists but its queue
    // stayed full. That is Silent, not Absent, so wait_for_helper stops and helper_setup does not
    // report the helper as not set up.
    if (connection.error().raw_os_error() == EAGAIN)
      return {HelperPresence::Silent, "the helper at " + socket_path + " does not answer"};
    return {HelperPresence::Absent,
            "no helper answers at " + socket_path + " (" + connection.error().to_string() + ")"};
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Whole seconds and the remainder go in separate fields: 2500 ms is 2500000 us, giving 2 and
  // 500000.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(connection->read_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(connection->write_fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // An empty line is not JSON, so it draws a reply without starting an operation. A failed send is
  // kept for later, and the read is tried regardless.
  const auto sent = send_all(connection->write_fd(), "\n");
  auto line = read_line(connection->read_fd(), connection->read_buffer());
  // Any complete line counts as an answer; its content is not examined.
  if (line && *line) return {HelperPresence::Answers, "a helper answers at " + socket_path};
  // The send's error takes precedence over the read's. A connection that ends without a line or an
  // error gives 0, and so counts as Silent below.
  const int e =
      !sent ? sent.error().raw_os_error().value_or(0) : (line ? 0 : line.error().os_error);
  // Both codes mean the other end dropped the connection after accepting it, which is how a helper
  // that does not admit this program shows itself.
  if (e == ECONNRESET || e == EPIPE)
    return {HelperPresence::Refused, "the helper at " + socket_path + " refused this program"};
  return {HelperPresence::Silent, "the helper at " + socket_path + " does not answer"};
}

// For a program others could change, say /home/me/vortle, the answer is two steps: "sudo install
// -m 0755 /home/me/vortle /usr/local/bin/vortle", then "sudo /usr/local/bin/vortle" with the
// arguments. Otherwise it is a single sudo command, naming plain "vortle" when the path is
// unknown.
std::vector<std::string> root_steps(const std::optional<std::string>& program,
                                    const std::string& arguments) {
#if defined(__linux__)
  if (program) {
    auto judged = platform::judge_root_only(*program);
    if (judged && judged->changeable_by_others)
      return {"sudo install -m 0755 " + shell_word(judged->real_path) + " " + kRootOnlyProgram,
              std::string("sudo ") + kRootOnlyProgram + " " + arguments};
  }
  return {"sudo " + shell_word(program.value_or("vortle")) + " " + arguments};
#else
  return {"sudo " + program.value_or("vortle") + " " + arguments};
#endif
}

// Does the full work of helper_setup, so on Linux it can block while the probe waits for an
// answer.
std::string helper_state() { return helper_setup().state; }

HelperSetup helper_setup(std::chrono::milliseconds probe_timeout) {
  HelperSetup setup;
  setup.socket_path = helper_socket_path();
#if defined(__linux__)
  if (auto path = platform::own_program_path()) setup.program = *path;
  const HelperProbe probe = probe_helper(setup.socket_path, probe_timeout);
  setup.detail = probe.text;
  // An answer settles it before the units are looked at, so a daemon started by hand also counts
  // as enabled.
  if (probe.presence == HelperPresence::Answers) {
    setup.state = "enabled";
    setup.label = "running";
    return setup;
  }
  const SMAppService service = helper_service();
  const long status = service.status();
  const bool installed = status == platform::SMAppServiceStatusEnabled ||
                         status == platform::SMAppServiceStatusRequiresApproval;
  const bool manager = platform::service_manager_runs();
  // A masked unit is never started: not set up, and unmasking comes before registering.
  if (const std::vector<std::string> masked = service.masked_units(); !masked.empty()) {
    setup.state = "notInstalled";
    setup.label = "not set up";
    // Unmasking goes in front of the registering steps, because a masked unit cannot be enabled or
    // started. Without a service manager the daemon is run directly, so masks do not matter and
    // the command is left out.
    const std::string unmask = platform::unmask_command(masked);
    setup.detail =
        platform::masked_units_text(masked, SMAppService::unit_folder()) + "; " + probe.text;
    setup.steps = manager ? register_steps() : daemon_steps();
    if (manager) setup.steps.insert(setup.steps.begin(), unmask);
    return setup;
  }
  // Refused or Silent is enough even with no units installed: something occupies the socket, so
  // "not set up" would mislead.
  if (installed || probe.presence != HelperPresence::Absent) {
    setup.state = "notAnswering";
    setup.label = "installed but not answering";
    // Registering again points the units at this program and restarts them.
    if (manager) {
      setup.steps = register_steps();
      setup.steps.push_back(std::string("systemctl status ") + platform::kHelperSocketUnit + " " +
                            platform::kHelperServiceUnit);
    } else {
      setup.steps = daemon_steps();
    }
    return setup;
  }
  setup.state = "notInstalled";
  setup.label = "not set up";
  setup.steps = manager ? register_steps() : daemon_steps();
  return setup;
#else
  (void)probe_timeout;  // the service's own status answers here
  switch (helper_service().status()) {
    case platform::SMAppServiceStatusEnabled:
      setup.state = "enabled";
      setup.label = "enabled";
      break;
    case platform::SMAppServiceStatusRequiresApproval:
      setup.state = "requiresApproval";
      setup.label = "waiting for approval";
      setup.steps = {"Approve Vortle in System Settings > General > Login Items"};
      break;
    // Not registered, not found and any unknown status all end here.
    default:
      setup.state = "notInstalled";
      setup.label = "not set up";
      break;
  }
  return setup;
#endif
}

Json HelperSetup::to_json() const {
  return Json{{"state", state},     {"label", label},
              {"program", program}, {"socketPath", socket_path},
              {"steps", steps},     {"detail", detail}};
}

std::expected<std::string, std::string> unregister_helper() {
  std::optional<NSError> error;
  if (helper_service().unregisterAndReturnError(&error)) return "Successfully unregistered daemon.";
  return std::unexpected("Error: " + description(error));
}

std::expected<std::string, std::string> register_helper_service(std::chrono::milliseconds poll) {
#if defined(__linux__)
  return register_on_linux(poll, false);
#else
  const SMAppService service = helper_service();
  std::optional<NSError> error;
  const bool registered = service.registerAndReturnError(&error, helper_socket_path());
  long status = service.status();
  // Enabled and requires-approval end the loop at once; the other two known statuses may just be
  // lagging behind the call, so they are read again up to 20 times.
  for (int rereads = 0; (status == platform::SMAppServiceStatusNotRegistered ||
                         status == platform::SMAppServiceStatusNotFound) &&
                        rereads < 20;
       ++rereads) {
    std::this_thread::sleep_for(poll);
    status = service.status();
  }
  // The status decides before the error: a failed call may still have taken effect.
  if (status == platform::SMAppServiceStatusEnabled) return "enabled";
  if (status == platform::SMAppServiceStatusRequiresApproval) {
    SMAppService::openSystemSettingsLoginItems();
    return "requiresApproval";
  }
  // The error text is used only once the status has shown neither success nor pending approval.
  if (!registered) return std::unexpected(description(error));
  return std::unexpected("Registration did not take effect (" + status_text_for(status) + ")");
#endif
}

// Outside Linux this differs from register_helper_service in two ways: the status is read once,
// without waiting, and pending approval is a failure here, not a result.
std::expected<std::string, std::string> register_from_command_line() {
#if defined(__linux__)
  return register_on_linux(std::chrono::milliseconds(100), true);
#else
  const SMAppService service = SMAppService::daemonServiceWithPlistName(kHelperPlistName);
  std::optional<NSError> error;
  const bool registered = service.registerAndReturnError(&error, helper_socket_path());
  const long status = service.status();
  if (status == platform::SMAppServiceStatusEnabled) return "Successfully registered daemon.";
  if (status == platform::SMAppServiceStatusRequiresApproval) {
    SMAppService::openSystemSettingsLoginItems();
    return std::unexpected(
        std::string("Approve Vortle in System Settings > General > Login Items, then try again."));
  }
  if (!registered) return std::unexpected("Error: " + description(error));
  return std::unexpected("Registration did not take effect (" + status_text_for(status) + ")");
#endif
}

std::expected<std::string, std::string> install_helper() { return register_helper_service(); }

std::string get_helper_status() { return helper_status_text(); }

std::expected<std::string, std::string> uninstall_helper() { return unregister_helper(); }

}  // namespace vortle::lib
