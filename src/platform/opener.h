// "/usr/bin/open": hands a URL, a settings-pane address or a path to the desktop's default
// handler.
//
// Emulated: Linux has no such program, so a configurable opener stands in: the program named by
// VORTLE_OPENER (a path, or a name searched in PATH), `xdg-open` when it is unset or empty. It is
// started detached (its own session, a grandchild that this process never waits for or reaps),
// with the target as its one argument, no shell, and standard input, output and error on the null
// device.
#pragma once

#include <expected>
#include <string>

namespace vortle::platform {

inline constexpr const char* kOpenerVariable = "VORTLE_OPENER";
inline constexpr const char* kDefaultOpener = "xdg-open";

// Success once the opener has started (its own exit status is not looked at), or the system's
// text for the failure to start it: "Description (os error N)".
std::expected<void, std::string> open_with_system(const std::string& target);

}  // namespace vortle::platform
