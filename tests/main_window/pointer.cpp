/*
 * Each toplevel helper here looks its window up afresh: it asks the X server for the root window's
 * direct children, picks the viewable one whose name equals the title, and reads or changes it by
 * id. These helpers and the pointer functions use GDK's default display connection, so GDK must be
 * initialised first. The watcher for window manager requests opens a second connection, which
 * keeps its events out of GTK's queue, and matches window ids to titles only when it is asked.
 */
#include "pointer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "display.h"

namespace vortle::window::testing {

namespace {

struct Toplevel {
  Window id;
  GdkRectangle area;
};

std::optional<Toplevel> find_toplevel(Display* x, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<Toplevel> found;
  // Only direct children of the root are listed, bottom of the stack first, so of two viewable
  // windows with the same title the lower one is returned.
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    // A hidden window with the right title is passed over and the search goes on. The name is
    // allocated even when it doesn't match, hence the free on each turn.
    if (XFetchName(x, children[i], &name) && name != nullptr && name == title &&
        XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable) {
      // Attributes give a position relative to the parent, here the root, so x and y are already
      // screen coordinates.
      found = Toplevel{children[i], GdkRectangle{a.x, a.y, a.width, a.height}};
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<GdkRectangle> toplevel_titled(const std::string& title) {
  auto t = find_toplevel(gdk_x11_display_get_xdisplay(gdk_display_get_default()), title);
  if (!t) return std::nullopt;
  return t->area;
}

std::vector<std::uint32_t> toplevel_property(const std::string& title, const char* property) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  std::vector<std::uint32_t> out;
  auto t = find_toplevel(x, title);
  if (!t) return out;
  Atom type;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units. A missing property still returns Success, but with format 0,
  // so the format test leaves the result empty.
  if (XGetWindowProperty(x, t->id, XInternAtom(x, property, False), 0, 1L << 24, False,
                         AnyPropertyType, &type, &format, &n, &left, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items over as longs, sign-extended.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // The cast drops the sign extension: with 64-bit longs, 0xFF000000 arrives as
    // 0xFFFFFFFFFF000000 and is stored as 0xFF000000 again.
    for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(items[i]));
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool resize_toplevel(const std::string& title, int width, int height) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto t = find_toplevel(x, title);
  if (!t) return false;
  XResizeWindow(x, t->id, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Flushing sends the request without waiting for it to take effect, so callers have to poll for
  // the new size.
  XFlush(x);
  return true;
}

std::optional<std::pair<int, int>> toplevel_minimum_size(const std::string& title) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  auto t = find_toplevel(x, title);
  if (!t) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(x, t->id, &hints, &supplied) || !(hints.flags & PMinSize))
    return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

std::string window_manager_name() {
  return gdk_x11_screen_get_window_manager_name(gdk_screen_get_default());
}

void pointer_to(int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // Screen -1 means the one the pointer is on; CurrentTime is zero, which here means no delay.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}
// The server holds the button down until the matching release, so each press needs one.
void pointer_button(bool down) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XFlush(d);
}

WindowManagerRequests::WindowManagerRequests() : x_(XOpenDisplay(display_name().c_str())) {
  if (x_ == nullptr) return;
  // Client messages to the window manager go to the root with this mask among theirs.
  XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
  // Waits until the server has applied the mask, so a request sent after construction can't be
  // missed.
  XSync(x_, False);
}

WindowManagerRequests::~WindowManagerRequests() {
  if (x_ != nullptr) XCloseDisplay(x_);
}

// Drains what has arrived into seen_, then filters it by the window's current id. Earlier changes
// are returned again on later calls, and a window that is gone gives an empty list.
std::vector<std::string> WindowManagerRequests::state_changes(const std::string& title) {
  std::vector<std::string> out;
  if (x_ == nullptr) return out;
  const Atom state = XInternAtom(x_, "_NET_WM_STATE", False);
  while (XPending(x_) > 0) {
    XEvent e;
    XNextEvent(x_, &e);
    if (e.type != ClientMessage || e.xclient.message_type != state) continue;
    const long action = e.xclient.data.l[0];
    // One message can carry two properties, zero meaning none: action 1 with the VERT and HORZ
    // atoms gives two "+" entries in that order.
    for (int i : {1, 2}) {
      if (e.xclient.data.l[i] == 0) continue;
      char* name = XGetAtomName(x_, static_cast<Atom>(e.xclient.data.l[i]));
      seen_.emplace_back(e.xclient.window, (action == 1   ? "+"
                                            : action == 0 ? "-"
                                                          : "~") +
                                               std::string(name));
      XFree(name);
    }
  }
  auto t = find_toplevel(gdk_x11_display_get_xdisplay(gdk_display_get_default()), title);
  for (const auto& [window, change] : seen_) {
    if (t && window == t->id) out.push_back(change);
  }
  return out;
}

}  // namespace vortle::window::testing
