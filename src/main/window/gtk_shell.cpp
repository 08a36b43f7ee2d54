#include "main/window/gtk_shell.h"

#include <glib.h>

#include "permissions_setup/app_management_panel.h"

namespace vortle::window {

namespace {

struct MainTask {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> fn;
};

// On the thread that runs the loop the work runs at once; from any other thread it is queued.
// (g_main_context_invoke would run it on the calling thread whenever the loop is not iterating
// at that moment, which puts GTK work on the wrong thread.)
bool post_to_main(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> fn) {
  if (!alive->load()) return false;
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto* task = static_cast<MainTask*>(data);
        if (task->alive->load()) task->fn();
        return G_SOURCE_REMOVE;
      },
      new MainTask{alive, std::move(fn)},
      +[](gpointer data) { delete static_cast<MainTask*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

}  // namespace

GtkShell::GtkShell(app::AppHandle app)
    : app_(std::move(app)),
      outbox_(std::make_shared<Outbox>([alive = alive_](std::function<void()> fn) {
        return post_to_main(alive, std::move(fn));
      })) {}

bool GtkShell::run_on_main(std::function<void()> fn) { return post_to_main(alive_, std::move(fn)); }

void GtkShell::show_app_management_panel(const std::string& bundle_path) {
  permissions_setup::show_app_management_panel(bundle_path);
}

}  // namespace vortle::window
