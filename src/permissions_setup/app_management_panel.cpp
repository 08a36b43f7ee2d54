/*
 * Builds a small utility window from which an application bundle can be dragged as a file URI. The
 * call fills a fixed-position container with instructions, the bundle's icon in a drag source and
 * a name, then swaps the new window in for the one held in the thread-local pointer. The drag
 * handler owns a copy of the URI, so dragging works after the call has returned. The window's
 * destroy handler clears the pointer, so the accessor does not hand out a dead widget.
 */
#include "permissions_setup/app_management_panel.h"

#include <gtk/gtk.h>

#include <utility>

namespace vortle::permissions_setup {

namespace {

constexpr int kWidth = 450;
constexpr int kHeight = 220;

// The panel shown last on this thread (only the main thread uses it).
thread_local GtkWidget* t_panel = nullptr;

// Places a child by its frame given from the bottom-left corner, as the layout is written.
void place(GtkFixed* fixed, GtkWidget* child, int x, int y, int w, int h) {
  // GtkFixed counts y from the top, so the frame is flipped: y 175 with height 23 in the 220-pixel
  // panel lands at 220 - 175 - 23 = 22.
  gtk_widget_set_size_request(child, w, h);
  gtk_fixed_put(fixed, child, x, kHeight - y - h);
}

GtkWidget* label(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  return l;
}

struct DragSource {
  std::string uri;  // file URI of the bundle
};

}  // namespace

void show_app_management_panel(const std::string& bundle_path) {
  // Passes for the thread that owns the default main context at this moment, so a call made before
  // any thread has acquired it returns without a panel.
  if (!g_main_context_is_owner(g_main_context_default())) return;

  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(panel);
  gtk_window_set_title(win, kPanelTitle);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, kWidth, kHeight);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(win, TRUE);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  place(GTK_FIXED(fixed), label("Drag the app icon below into the App Management list."), 20, 175,
        410, 23);
  place(GTK_FIXED(fixed), label("Then turn on Vortle in System Settings."), 20, 148, 410, 23);

  // The bundle's icon as the desktop shows it, 64 pixels, in an 80 x 80 drag source.
  GFile* file = g_file_new_for_path(bundle_path.c_str());
  GIcon* icon = nullptr;
  if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON,
                                          G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
    // The icon belongs to info, so it needs a reference of its own to outlive the unref below.
    if (GIcon* i = g_file_info_get_icon(info)) icon = G_ICON(g_object_ref(i));
    g_object_unref(info);
  }
  if (icon == nullptr) icon = g_themed_icon_new("application-x-executable");
  GtkWidget* image = gtk_image_new_from_gicon(icon, GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 64);
  // An image has no window of its own to receive button presses; the event box supplies one.
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), image);
  gtk_widget_set_tooltip_text(source, "Drag this app icon into App Management");

  char* uri = g_file_get_uri(file);
  auto* drag = new DragSource{uri ? uri : ""};
  g_free(uri);
  g_object_unref(file);
  GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  // Copy only, whatever modifier keys are held; a click without a drag does nothing.
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  gtk_drag_source_set_icon_gicon(source, icon);
  g_object_unref(icon);
  // The closure's destroy callback deletes drag when the handler goes away with the widget, so
  // nothing else may free it.
  g_signal_connect_data(
      source, "drag-data-get",
      G_CALLBACK(
          (+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
            const auto* d = static_cast<DragSource*>(user);
            gchar* uris[] = {const_cast<gchar*>(d->uri.c_str()), nullptr};
            gtk_selection_data_set_uris(data, uris);
          })),
      drag, +[](gpointer user, GClosure*) { delete static_cast<DragSource*>(user); },
      GConnectFlags{});
  place(GTK_FIXED(fixed), source, 185, 50, 80, 80);

  GtkWidget* name = label("Vortle");
  place(GTK_FIXED(fixed), name, 181, 23, 110, 23);
  gtk_container_add(GTK_CONTAINER(panel), fixed);

  // The pointer already names the new panel when the old one's destroy handler runs, so that
  // handler finds a mismatch and leaves it alone.
  if (GtkWidget* previous = std::exchange(t_panel, panel)) gtk_widget_destroy(previous);
  g_signal_connect(panel, "destroy", G_CALLBACK((+[](GtkWidget* w, gpointer) {
                     if (t_panel == w) t_panel = nullptr;
                   })),
                   nullptr);
  gtk_widget_show_all(panel);
  gtk_window_present(win);
}

void* current_app_management_panel() { return t_panel; }

}  // namespace vortle::permissions_setup
