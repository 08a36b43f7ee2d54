// Bodies of the commands that start, stop and pause the long jobs: scans, measurements and
// estimates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/call.h"

namespace vortle::app {

inline constexpr const char* kInvalidScanIdText = "Invalid scan id.";
inline constexpr const char* kListGoneText =
    "This scan's file list is no longer loaded. Scan again to estimate.";

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool valid_scan_id(const std::string& id);

// A path that is still relative after "~/" expansion would resolve against the working folder
// (a dropped item without a path arrives as a bare name): the refusal text for the first one.
std::optional<std::string> relative_path_refusal(const std::vector<std::string>& paths);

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
