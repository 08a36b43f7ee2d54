// The window's own title bar, laid over the page: no title drawn, the window buttons kept, the
// page beneath it and showing through, a drag on it moving the window.
#include <gtest/gtest.h>

#include <functional>

#include "pointer.h"
#include "window_harness.h"

namespace vortle::window::testing {
namespace {

// Every widget below `root`, the containers' own internal children included.
void each_descendant(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  if (!GTK_IS_CONTAINER(root)) return;
  struct Walk {
    const std::function<void(GtkWidget*)>* visit;
  } walk{&visit};
  gtk_container_forall(
      GTK_CONTAINER(root),
      +[](GtkWidget* child, gpointer data) {
        const auto& v = *static_cast<Walk*>(data)->visit;
        v(child);
        each_descendant(child, v);
      },
      &walk);
}

bool has_class(GtkWidget* w, const char* name) {
  return gtk_style_context_has_class(gtk_widget_get_style_context(w), name);
}

GdkRectangle in_window(GtkWidget* widget, GtkWindow* window) {
  GdkRectangle r{0, 0, gtk_widget_get_allocated_width(widget),
                 gtk_widget_get_allocated_height(widget)};
  gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &r.x, &r.y);
  return r;
}

// The window button of that kind ("minimize", "maximize", "close") shown in the bar.
GtkWidget* window_button(GtkHeaderBar* bar, const char* kind) {
  GtkWidget* found = nullptr;
  each_descendant(GTK_WIDGET(bar), [&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w) && has_class(w, "titlebutton") && has_class(w, kind) &&
        gtk_widget_is_drawable(w)) {
      found = w;
    }
  });
  return found;
}

// A harness window laid out at its size, with its bar.
struct ShownWindow : WindowHarness {
  ShownWindow() {
    EXPECT_TRUE(wait_loaded());
    EXPECT_TRUE(pump_until(
        [&] { return gtk_widget_get_allocated_width(GTK_WIDGET(window->view())) == 880; }));
  }
  GtkWindow* w() const { return window->window(); }
  GtkHeaderBar* bar() const { return window->title_bar(); }
  // A point of the bar with no button under it, in the window's coordinates.
  GdkPoint bar_empty_point() const {
    const GdkRectangle b = in_window(GTK_WIDGET(bar()), w());
    return GdkPoint{b.x + b.width / 2, b.y + b.height / 2};
  }
  GdkPoint on_screen(GdkPoint p) const {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w())), &x, &y);
    return GdkPoint{x + p.x, y + p.y};
  }
};

TEST(TitleBar, LiesOverThePageKeepsTheWindowButtonsAndDrawsNoTitle) {
  ShownWindow h;
  ASSERT_NE(h.bar(), nullptr);
  EXPECT_STREQ(gtk_window_get_title(h.w()), "Vortle");
  EXPECT_EQ(gtk_header_bar_get_title(h.bar()), nullptr);
  std::vector<std::string> texts;
  each_descendant(GTK_WIDGET(h.bar()), [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && gtk_widget_is_drawable(w) && *gtk_label_get_text(GTK_LABEL(w)) != '\0')
      texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  });
  EXPECT_EQ(texts, std::vector<std::string>{}) << "the bar draws text";
  for (const char* kind : {"minimize", "maximize", "close"}) {
    EXPECT_NE(window_button(h.bar(), kind), nullptr) << kind;
  }

  // The page starts at the top of the window's inside, where the bar starts, and keeps its
  // whole inner size: the bar takes no room of its own.
  const GdkRectangle view = in_window(GTK_WIDGET(h.window->view()), h.w());
  const GdkRectangle bar = in_window(GTK_WIDGET(h.bar()), h.w());
  EXPECT_EQ(view.y, bar.y);
  EXPECT_EQ(view.x, bar.x);
  EXPECT_EQ(bar.width, 880);
  EXPECT_EQ(view.height, 600);
  EXPECT_GT(bar.height, 0);
  EXPECT_LE(bar.height, 28) << "taller than the strip the page keeps free";
  // The window manager draws no bar of its own: the window draws its frame itself.
  EXPECT_NE(gtk_window_get_titlebar(h.w()), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(gtk_window_get_titlebar(h.w())));
}

TEST(TitleBar, IsTransparent) {
  ShownWindow h;
  ASSERT_NE(h.bar(), nullptr);
  ASSERT_EQ(h.script("document.documentElement.style.background = 'rgb(220, 40, 90)';"
                     "document.body.style.background = 'rgb(220, 40, 90)'; return null"),
            (Json{{"ok", nullptr}}));
  const GdkPoint p = h.bar_empty_point();
  std::array<guchar, 3> seen{};
  const bool shows_page = pump_until(
      [&] {
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(h.w())), p.x, p.y, 1, 1);
        if (shot == nullptr) return false;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        seen = {px[0], px[1], px[2]};
        g_object_unref(shot);
        return seen == std::array<guchar, 3>{220, 40, 90};
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(shows_page) << "the bar shows rgb(" << int(seen[0]) << ", " << int(seen[1]) << ", "
                          << int(seen[2]) << ")";
}

TEST(TitleBar, DraggingItMovesTheWindowAndItsCloseButtonClosesIt) {
  ShownWindow h;
  ASSERT_NE(h.bar(), nullptr);
  const auto before = toplevel_titled("Vortle");
  ASSERT_TRUE(before);
  const GdkPoint start = h.on_screen(h.bar_empty_point());
  pointer_to(start.x, start.y);
  pump_for(std::chrono::milliseconds(100));
  pointer_button(true);
  pump_for(std::chrono::milliseconds(100));
  // A few small steps, as a hand moves: the move starts past the drag threshold and follows the
  // pointer from where the button went down.
  for (int i = 1; i <= 20; ++i) {
    pointer_to(start.x + 3 * i, start.y + 2 * i);
    pump_for(std::chrono::milliseconds(20));
  }
  std::optional<GdkRectangle> moved;
  pump_until(
      [&] {
        moved = toplevel_titled("Vortle");
        return moved && moved->x - before->x == 60 && moved->y - before->y == 40;
      },
      std::chrono::seconds(30));
  pointer_button(false);
  pump_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x - before->x, 60);
  EXPECT_EQ(moved->y - before->y, 40);

  // A click on the close button, through the display like a user's.
  GtkWidget* close = window_button(h.bar(), "close");
  ASSERT_NE(close, nullptr);
  const GdkRectangle c = in_window(close, h.w());
  const GdkPoint at = h.on_screen(GdkPoint{c.x + c.width / 2, c.y + c.height / 2});
  pointer_to(at.x, at.y);
  pump_for(std::chrono::milliseconds(100));
  pointer_button(true);
  pump_for(std::chrono::milliseconds(50));
  pointer_button(false);
  EXPECT_TRUE(pump_until([&] { return h.window->window() == nullptr; }, std::chrono::seconds(30)));
}

TEST(TitleBar, DoubleClickAsksToMaximiseAndAClickMovesNothing) {
  ShownWindow h;
  ASSERT_NE(h.bar(), nullptr);
  WindowManagerRequests wm;
  ASSERT_TRUE(wm.ready());
  const auto before = toplevel_titled("Vortle");
  ASSERT_TRUE(before);
  const GdkPoint at = h.on_screen(h.bar_empty_point());
  pointer_to(at.x, at.y);
  pump_for(std::chrono::milliseconds(100));
  // One click first: no move, no request.
  pointer_button(true);
  pointer_button(false);
  pump_for(std::chrono::milliseconds(600));  // past the double-click time
  EXPECT_EQ(wm.state_changes("Vortle"), std::vector<std::string>{});
  EXPECT_EQ(toplevel_titled("Vortle")->x, before->x);
  // Two clicks in a row.
  for (int i = 0; i < 2; ++i) {
    pointer_button(true);
    pointer_button(false);
  }
  std::vector<std::string> asked;
  pump_until(
      [&] {
        asked = wm.state_changes("Vortle");
        return asked.size() >= 2;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(asked, (std::vector<std::string>{"+_NET_WM_STATE_MAXIMIZED_VERT",
                                             "+_NET_WM_STATE_MAXIMIZED_HORZ"}));
}

}  // namespace
}  // namespace vortle::window::testing
