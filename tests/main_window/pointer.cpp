#include "pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vortle::window::testing {

std::optional<GdkRectangle> toplevel_titled(const std::string& title) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<GdkRectangle> found;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(x, children[i], &name) && name != nullptr && name == title &&
        XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable) {
      found = GdkRectangle{a.x, a.y, a.width, a.height};
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

void pointer_to(int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}
void pointer_button(bool down) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
  XFlush(d);
}

}  // namespace vortle::window::testing
