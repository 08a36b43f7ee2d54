// Opening a link of the page with the system's handler. Only web, mail and telephone links are
// opened; the page cannot hand the system a file or a custom-scheme URL.
#pragma once

#include <expected>
#include <string>

namespace vortle::window {

// The URL as it will be opened, or the refusal text.
std::expected<std::string, std::string> check_external_url(const std::string& url);

// Checks, then opens it with the system's opener (see platform/opener.h).
std::expected<void, std::string> open_external_url(const std::string& url);

}  // namespace vortle::window
