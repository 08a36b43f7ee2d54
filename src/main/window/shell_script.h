// The script that the window runs at the start of each of its own pages: it defines
// window.__VORTLE_SHELL__ (invoke, Channel, listen), the page's alert and the external-link
// handler. docs/shell-api.md describes the object.
#pragma once

#include <string>
#include <string_view>

namespace vortle::window {

// The name of the script message handler the page posts to.
inline constexpr const char* kMessageHandler = "vortle";

// The script with the invoke key built in.
std::string shell_script(std::string_view invoke_key);

}  // namespace vortle::window
