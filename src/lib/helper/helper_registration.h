// Registering the helper daemon with the system's service manager, reading its state and removing
// it. Every call asks the service manager afresh; nothing is kept here.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace vortle::lib {

inline constexpr const char* kHelperPlistName = "com.vortle.helper.plist";

// "Status: Not Registered", "Status: Enabled", "Status: Requires Approval", "Status: Not Found" or
// "Status: Unknown".
std::string helper_status_text();
std::string status_text_for(long status);

// "enabled", "requiresApproval" or "notInstalled" (statuses 0, 3 and any unknown value).
std::string helper_state();

// "Successfully unregistered daemon.", or the failure "Error: {}".
std::expected<std::string, std::string> unregister_helper();

// Registers and waits up to 20 re-reads `poll` apart while the status is 0 or 3: "enabled", or
// "requiresApproval" after opening the Login Items settings; otherwise the registration's error
// text or "Registration did not take effect ({})".
std::expected<std::string, std::string> register_helper_service(
    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The interface's commands: `install_helper` answers register_helper_service (its caller runs it
// on the blocking pool); `helper_state` and `get_helper_status` never fail; `uninstall_helper`
// answers the success text or fails with "Error: {}".
std::expected<std::string, std::string> install_helper();
std::string get_helper_status();
std::expected<std::string, std::string> uninstall_helper();

}  // namespace vortle::lib
