/*
 * Answers small commands, mostly in a line or two each. Text from the caller goes through
 * url_to_open, which parses it and picks out the permitted schemes, before open_and_answer passes
 * it to the system. The fixed targets (the licences page and the settings pane) go to
 * open_and_answer directly.
 */
#include "lib/app/system_commands.h"

#include <unistd.h>

#include "lib/app/privacy.h"
#include "lib/app/url.h"
#include "platform/opener.h"
#include "platform/service_registry.h"

// The maker's page that lists the licences of the components used.
#ifndef VORTLE_LICENSES_URL
#define VORTLE_LICENSES_URL "https://quillane.example/licenses"
#endif

namespace vortle::app {

namespace {

void open_and_answer(Call& call, const std::string& target) {
  auto opened = platform::open_with_system(target);
  if (!opened) return call.reject(opened.error());
  call.resolve(nullptr);
}

}  // namespace

// A web address typed with "HTTPS" passes, since parse_url lowercases the scheme before the
// comparison; an http one is refused with "Refusing to open a http: URL".
std::expected<std::string, std::string> url_to_open(const std::string& text) {
  std::optional<ParsedUrl> url = parse_url(text);
  if (!url) return std::unexpected("Refusing to open an invalid URL: " + text);
  const bool allowed =
      url->scheme == "mailto" || (url->scheme == "https" && url->host && !url->host->empty());
  if (!allowed) return std::unexpected("Refusing to open a " + url->scheme + ": URL");
  // The rebuilt href goes out, not the caller's text, so what gets opened is what was checked.
  return url->href;
}

void cmd_open_url(Call& call) {
  auto url = call.args().text("url");
  if (!url) return call.reject(url.error());
  auto href = url_to_open(*url);
  if (!href) return call.reject(href.error());
  open_and_answer(call, *href);
}

void cmd_open_licenses(Call& call) { open_and_answer(call, VORTLE_LICENSES_URL); }

void cmd_relaunch_as_admin(Call& call) { call.reject(kRelaunchText); }

void cmd_query_compact_os(Call& call) { call.resolve(false); }

void cmd_compact_os_stats(Call& call) { call.reject(kCompactOsText); }

// The argument is read first, so a missing or mistyped `enable` is answered with its own error and
// not with the platform text.
void cmd_toggle_compact_os(Call& call) {
  auto enable = call.args().boolean("enable");
  if (!enable) return call.reject(enable.error());
  call.reject(kCompactOsText);
}

// Resolves with the record of a run that is not going on, where the stats and toggle commands
// reject.
void cmd_compact_os_progress(Call& call) {
  Json record = Json::object();
  record["running"] = false;
  record["enabling"] = false;
  record["elapsedSecs"] = 0;
  record["startFreeBytes"] = 0;
  record["freeBytes"] = 0;
  call.resolve(record);
}

// Looks at the real user ID, not the effective one: a set-user-ID root program started by an
// ordinary user answers false.
void cmd_is_admin(Call& call) { call.resolve(::getuid() == 0); }

void cmd_get_app_version(Call& call) { call.resolve(call.managed.shell.app().config->version); }

void cmd_open_login_items_settings(Call& call) {
  platform::SMAppService::openSystemSettingsLoginItems();
  call.resolve(nullptr);
}

void cmd_has_full_disk_access(Call& call) {
  call.resolve(has_full_disk_access(default_privacy_environment()));
}

void cmd_app_management_state(Call& call) {
  call.resolve(app_management_state(default_privacy_environment(),
                                    call.managed.shell.app().config->identifier));
}

void cmd_open_full_disk_access_settings(Call& call) {
  open_and_answer(call, std::string(kFullDiskAccessPane));
}

}  // namespace vortle::app
