// Registering the helper daemon with the system's service manager, reading its state and removing
// it. Every call asks the service manager (and, on Linux, the daemon) afresh; nothing is kept here.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/helper/helper_wire.h"

namespace vortle::lib {

inline constexpr const char* kHelperPlistName = "com.vortle.helper.plist";

// "Status: Not Registered", "Status: Enabled", "Status: Requires Approval" (on Linux "Status:
// Installed but not enabled"), "Status: Not Found" or "Status: Unknown".
std::string helper_status_text();
std::string status_text_for(long status);

// Whether a helper daemon answers at `socket_path`: an empty line draws the bad-line reply of a
// helper that admits this program. `text` says what was found, e.g. "a helper answers at PATH".
enum class HelperPresence { Answers, Refused, Silent, Absent };
struct HelperProbe {
  HelperPresence presence = HelperPresence::Absent;
  std::string text;
};
HelperProbe probe_helper(const std::string& socket_path,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// macOS: "enabled", "requiresApproval" or "notInstalled" (statuses 0, 3 and any unknown value).
// Linux, from the daemon itself: "enabled" only when a helper answers on its socket,
// "notAnswering" when the units are installed (or something on the socket does not serve this
// program) but no helper answers, else "notInstalled".
std::string helper_state();

// The helper's state with what a user does about it: `state` as helper_state answers it, `label`
// "running", "installed but not answering" or "not set up" (macOS: "enabled", "waiting for
// approval", "not set up"), the commands to run (each one line, the program's full path in it),
// and `detail`, one sentence on what was found.
struct HelperSetup {
  std::string state;
  std::string label;
  std::string program;
  std::string socket_path;
  std::vector<std::string> steps;
  std::string detail;
  Json to_json() const;
};
// `probe_timeout`: how long the helper may take to answer the probe (the window asks often and
// briefly; the command line waits longer).
HelperSetup helper_setup(std::chrono::milliseconds probe_timeout = std::chrono::seconds(2));

// Where the steps put a program that users other than root could replace before root runs it.
inline constexpr const char* kRootOnlyProgram = "/usr/local/bin/vortle";
// The commands that have root run `program` (its full path; nothing when unknown) with
// `arguments` ("--helper register", "--daemon"). Root runs whatever file they name, and
// registering refuses one that users other than root could replace: such a program is first
// copied to kRootOnlyProgram, and run from there.
std::vector<std::string> root_steps(const std::optional<std::string>& program,
                                    const std::string& arguments);

// "Successfully unregistered daemon.", or the failure "Error: {}".
std::expected<std::string, std::string> unregister_helper();

// Registers the helper. macOS: waits up to 20 re-reads `poll` apart while the status is 0 or 3:
// "enabled", or "requiresApproval" after opening the Login Items settings; otherwise the
// registration's error text or "Registration did not take effect ({})". Linux: installs and
// enables the units, then waits as long for a helper to answer: "enabled", or a failure that
// says what is installed and the exact commands that remain.
std::expected<std::string, std::string> register_helper_service(
    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// `--helper register`: the line to print, or the failure line.
std::expected<std::string, std::string> register_from_command_line();

// The interface's commands: `install_helper` answers register_helper_service (its caller runs it
// on the blocking pool); `helper_state` and `get_helper_status` never fail; `uninstall_helper`
// answers the success text or fails with "Error: {}".
std::expected<std::string, std::string> install_helper();
std::string get_helper_status();
std::expected<std::string, std::string> uninstall_helper();

}  // namespace vortle::lib
