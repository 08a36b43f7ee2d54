// Bodies of the commands that start, stop and pause the long jobs: scans, measurements and
// estimates.
#pragma once

#include <string>

#include "lib/app/call.h"

namespace vortle::app {

inline constexpr const char* kInvalidScanIdText = "Invalid scan id.";
inline constexpr const char* kListGoneText =
    "This scan's file list is no longer loaded. Scan again to estimate.";

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool valid_scan_id(const std::string& id);

// Sends one record's JSON text on a channel; false when the send failed (threw), which every
// sender ignores.
bool send_json_text(Channel& channel, const std::string& json);

void cmd_start_scan(Call& call);
void cmd_cancel_scan(Call& call);
void cmd_measure_paths(Call& call);
void cmd_cancel_measure(Call& call);
void cmd_estimate_levels(Call& call);
void cmd_estimate_scan(Call& call);
void cmd_toggle_pause(Call& call);

}  // namespace vortle::app
