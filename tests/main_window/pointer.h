// The virtual display as a user's hands and eyes reach it: toplevel windows of other processes
// by title, and the pointer moved and pressed with XTest (delivered like a real mouse's events).
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vortle::window::testing {

// The viewable toplevel window titled `title`: its position and size on the screen.
std::optional<GdkRectangle> toplevel_titled(const std::string& title);
// A 32-bit property of that window (e.g. "_NET_WM_ICON"), as the window manager reads it; empty
// when the window or the property is missing.
std::vector<std::uint32_t> toplevel_property(const std::string& title, const char* property);
void pointer_to(int x, int y);
void pointer_button(bool down);  // the primary button

}  // namespace vortle::window::testing
