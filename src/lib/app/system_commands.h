// Bodies of the small commands that hand work to the system or answer fixed results: opening URLs
// and settings panes, the privacy probes, the build's identity, and the commands of a feature
// that exists only on another platform.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

inline constexpr const char* kRelaunchText =
    "Relaunching as administrator is only supported on Windows";
inline constexpr const char* kCompactOsText = "CompactOS is only supported on Windows";

// "Refusing to open an invalid URL: TEXT", "Refusing to open a SCHEME: URL", or the href to open.
std::expected<std::string, std::string> url_to_open(const std::string& text);

void cmd_open_url(Call& call);
void cmd_open_licenses(Call& call);
void cmd_relaunch_as_admin(Call& call);
void cmd_query_compact_os(Call& call);
void cmd_compact_os_stats(Call& call);
void cmd_toggle_compact_os(Call& call);
void cmd_compact_os_progress(Call& call);
void cmd_is_admin(Call& call);
void cmd_get_app_version(Call& call);
void cmd_open_login_items_settings(Call& call);
void cmd_has_full_disk_access(Call& call);
void cmd_app_management_state(Call& call);
void cmd_open_full_disk_access_settings(Call& call);

}  // namespace vortle::app
