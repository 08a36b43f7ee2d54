// The virtual display as a user's hands and eyes reach it: toplevel windows of other processes
// by title, and the pointer moved and pressed with XTest (delivered like a real mouse's events).
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's display, kept out of the tests that include this

namespace vortle::window::testing {

// The viewable toplevel window titled `title`: its position and size on the screen.
std::optional<GdkRectangle> toplevel_titled(const std::string& title);
// A 32-bit property of that window (e.g. "_NET_WM_ICON"), as the window manager reads it; empty
// when the window or the property is missing.
std::vector<std::uint32_t> toplevel_property(const std::string& title, const char* property);
// Resizes that window as a window manager would (the virtual display runs none, so nothing
// enforces the window's size hints); false when there is no such window.
bool resize_toplevel(const std::string& title, int width, int height);
// The minimum size the window asks the window manager for (WM_NORMAL_HINTS), if it asks.
std::optional<std::pair<int, int>> toplevel_minimum_size(const std::string& title);
// The name of the window manager running on the display; "unknown" while none runs.
std::string window_manager_name();
void pointer_to(int x, int y);
void pointer_button(bool down);  // the primary button

// The window state changes clients ask the window manager for through the root window, watched
// on a connection of its own as a window manager sees them (the virtual display runs none).
class WindowManagerRequests {
 public:
  WindowManagerRequests();
  ~WindowManagerRequests();
  WindowManagerRequests(const WindowManagerRequests&) = delete;
  WindowManagerRequests& operator=(const WindowManagerRequests&) = delete;
  bool ready() const { return x_ != nullptr; }
  // Those asked for the toplevel titled `title` since the watch began, e.g.
  // "+_NET_WM_STATE_MAXIMIZED_VERT" (+ add, - remove, ~ toggle).
  std::vector<std::string> state_changes(const std::string& title);

 private:
  _XDisplay* x_;
  std::vector<std::pair<unsigned long, std::string>> seen_;  // window, change
};

}  // namespace vortle::window::testing
