#include "main/window/opener.h"

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vortle::window {

std::expected<std::string, std::string> check_external_url(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::unexpected("Refusing to open an invalid URL: " + url);
  }
  const std::string scheme = g_uri_get_scheme(uri);  // lower case
  char* text = g_uri_to_string(uri);
  std::string normal = text;
  g_free(text);
  g_uri_unref(uri);
  static constexpr std::array<std::string_view, 4> kAllowed{"https", "http", "mailto", "tel"};
  for (auto a : kAllowed) {
    if (scheme == a) return normal;
  }
  return std::unexpected("Refusing to open a " + scheme + ": URL");
}

std::expected<void, std::string> open_external_url(const std::string& url) {
  auto checked = check_external_url(url);
  if (!checked) return std::unexpected(checked.error());
  if (const char* log = std::getenv("VORTLE_OPENER_LOG"); log != nullptr && *log != '\0') {
    std::ofstream(log, std::ios::app) << *checked << "\n";
    return {};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(checked->c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "The link could not be opened.";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace vortle::window
