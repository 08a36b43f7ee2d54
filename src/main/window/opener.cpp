/*
 * Parses a URL, checks its scheme against a short list and hands the platform opener the text
 * rebuilt from the parsed form, not the caller's string.
 */
#include "main/window/opener.h"

#include <gio/gio.h>

#include <array>
#include <string_view>

#include "platform/opener.h"

namespace vortle::window {

std::expected<std::string, std::string> check_external_url(const std::string& url) {
  GError* error = nullptr;
  // The flag leaves percent escapes undecoded, so %26 in a query stays %26 in the rebuilt text
  // instead of turning into a separator.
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
  return platform::open_with_system(*checked);
}

}  // namespace vortle::window
