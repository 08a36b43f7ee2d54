#include "main/window/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "images/tools.h"
#include "lib/app/command_queue.h"
#include "lib/app/update_commands.h"
#include "main/window/closing.h"
#include "main/window/dialogs.h"
#include "main/window/gtk_shell.h"
#include "main/window/invoke_key.h"
#include "main/window/main_window.h"
#include "main/window/window_icon.h"
#include "platform/memory_pressure.h"
#include "qos/qos.h"

namespace vortle::window {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "vortle: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The configuration, the embedded interface and the window's icon, as the window needs them.
struct AppContext {
  const app::BuildConfig* config = nullptr;
  const AssetTable* assets = nullptr;
  WindowIconPixels icon;
  // The window "main" draws the page beneath a transparent title bar that shows no title.
  TitleBarStyle title_bar = TitleBarStyle::Overlay;
  bool hidden_title = true;
};

AppContext build_app_context(const AssetTable& assets) {
  return AppContext{&app::build_config(), &assets, default_window_icon()};
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_large_stack(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    std::optional<AppContext> result;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int r = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* j = static_cast<Job*>(data);
        try {
          j->result = build_app_context(*j->assets);
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (r != 0) fatal("unable to create thread with 8MiB stack");
  if (pthread_join(thread, nullptr) != 0)
    fatal("waiting for the application context thread failed");
  if (!job.result) fatal("the generated application context panicked during its creation");
  return *job.result;
}

}  // namespace

int run_app(const AssetTable& assets, int argc, char** argv) {
  const StartInfo start = record_start_info(argc, argv);
  // Runs come and go for as long as the window stays open: what one frees goes back.
  platform::keep_allocator_thresholds();
  qos::ensure_global_pool();
  const std::optional<std::string> key = make_invoke_key();
  if (!key) fatal("the system's entropy source failed");

  const AppContext context = build_context_on_large_stack(assets);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("vortle: cannot open the window: no display (set DISPLAY or WAYLAND_DISPLAY)\n",
               stderr);
    return 1;
  }

  // Managed state, alive until the process ends (the loop's end ends the process).
  auto* shell = new GtkShell(app::AppHandle{
      context.config, app::default_app_paths(context.config->identifier), start.executable});
  app::sweep_update_staging(shell->app());
  auto* pending = new app::PendingUpdate;
  auto dialogs = std::make_shared<GtkDialogs>(DialogStandIn::from_environment());
  auto* state = new app::AppState;
  auto* managed = new app::Managed{*state, dialogs, *pending, *shell};
  auto* queue = new app::CommandQueue(*managed);

  WindowOptions options;
  options.assets = context.assets;
  options.config = context.config;
  options.invoke_key = *key;
  options.submit = [queue](app::Invocation inv) { queue->submit(std::move(inv)); };
  options.shell = shell;
  options.dialogs = dialogs.get();
  options.title_bar = context.title_bar;
  options.hidden_title = context.hidden_title;
  options.icon = context.icon;
  options.start = start;
  options.on_closed = [] { gtk_main_quit(); };
  auto* window = new MainWindow(std::move(options));

  if (const char* socket = std::getenv("VORTLE_AUTOMATION_SOCKET");
      socket != nullptr && *socket != '\0') {
    std::string error;
    if (!window->serve_automation(socket, error))
      fatal("automation socket " + std::string(socket) + ": " + error);
  }
  // A missing tool never stops start-up; image work reports it later.
  images::resolve_image_tools(images::default_tool_locations());

  gtk_main();
  shell->end_loop();
  // The window is closed; a run it started must not leave clones behind. Bounded: a run stuck in
  // a system call must not keep a closed window's process alive.
  if (!abandon_running_work(*queue, *state, std::chrono::seconds(30)))
    std::fputs("vortle: a processing run did not end within 30 seconds of closing\n", stderr);
  // Command tasks may still run on other threads with the managed state; the process ends here,
  // before anything they use is torn down.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vortle::window
