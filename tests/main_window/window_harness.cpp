#include "window_harness.h"

#include <gtest/gtest.h>

#include "lib/app/task_runtime.h"
#include "lib/shell/args.h"
#include "lib/shell/build_config.h"

namespace vortle::window::testing {

WindowHarness::WindowHarness(std::shared_ptr<DialogStandIn> stand_in)
    : shell(app::AppHandle{
          &app::build_config(), app::default_app_paths(app::build_config().identifier), {}}),
      dialogs(std::make_shared<GtkDialogs>(std::move(stand_in))) {
  WindowOptions o;
  o.assets = &vortle_test_assets();
  o.config = &app::build_config();
  o.invoke_key = "0123456789abcdefghij";
  o.shell = &shell;
  o.dialogs = dialogs.get();
  // The window "main" as the application opens it.
  o.title_bar = TitleBarStyle::Overlay;
  o.hidden_title = true;
  o.icon = default_window_icon();
  o.start = StartInfo{"/bin/false", {"false"}};
  o.ephemeral = true;
  o.software_rendering = true;
  o.submit = [this](app::Invocation inv) {
    if (inv.command == "test_channel") {
      return app::spawn_task([inv = std::move(inv), running = task_running()]() mutable {
        app::Args args(inv);
        auto channel = args.channel("onRecord");
        const auto& payload = std::get<Json>(inv.payload);
        if (!channel) return inv.responder->reject(Json(channel.error()));
        for (int i = 0; i < payload.value("count", 0); ++i) (*channel)->send(Json(i));
        inv.responder->resolve(Json("done"));
      });
    }
    if (inv.command == "test_emit") {
      return app::spawn_task([this, inv = std::move(inv), running = task_running()] {
        const auto& payload = std::get<Json>(inv.payload);
        shell.emit(payload.value("event", ""), payload.value("payload", Json()));
        inv.responder->resolve(nullptr);
      });
    }
    queue.submit(std::move(inv));
  };
  window = std::make_unique<MainWindow>(std::move(o));
}

WindowHarness::~WindowHarness() {
  window.reset();
  // The tests' own commands run on pool threads and use this harness (test_emit emits through
  // its shell): they end before it goes. The loop keeps turning meanwhile, since a task may be
  // handing work to the main thread.
  const bool ended = pump_until([this] { return tasks_->load() == 0; });
  EXPECT_TRUE(ended) << "a test command was still running when the window test ended";
  pump_for(std::chrono::milliseconds(20));
}

std::shared_ptr<void> WindowHarness::task_running() {
  tasks_->fetch_add(1);
  return std::shared_ptr<void>(nullptr, [count = tasks_](void*) { count->fetch_sub(1); });
}

bool WindowHarness::wait_loaded() {
  if (!pump_until([this] { return window->page_loaded(); })) return false;
  // On a loaded machine WebKit has reported the load finished while the document was still
  // "interactive", its module script not yet run: the tests read what that script set.
  return pump_until([this] {
    return script("return document.readyState") == Json{{"ok", "complete"}};
  });
}

Json WindowHarness::script(const std::string& body) {
  std::optional<Json> out;
  window->run_script(body, [&](Json r) { out = std::move(r); });
  if (!pump_until([&] { return out.has_value(); })) return Json{{"error", "timed out"}};
  return *out;
}

}  // namespace vortle::window::testing
