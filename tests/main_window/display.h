// A virtual display for the window tests: each test process that draws starts its own Xvfb, points
// GTK at it and keeps every launch and website datum inside a temporary folder.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "main/window/asset_table.h"

const vortle::window::AssetTable& vortle_test_assets();

namespace vortle::window::testing {

// The temporary folder of this test process (HOME and the XDG folders point into it).
const std::filesystem::path& scratch();
// The file that receives the targets the opener was asked to open, one a line.
std::filesystem::path opener_log();
// The display name, e.g. ":42".
const std::string& display_name();

// Runs the main context until `done` holds; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));
// Runs the main context for a while, for things that must not happen.
void pump_for(std::chrono::milliseconds span);

}  // namespace vortle::window::testing
