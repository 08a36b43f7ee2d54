// One real window on the test page, with the real command queue and two commands of the tests'
// own: test_channel (sends 0..count-1 on onRecord, then answers "done") and test_emit (emits the
// given event from a task thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "display.h"
#include "lib/app/app_state.h"
#include "lib/app/command_queue.h"
#include "main/window/dialogs.h"
#include "main/window/gtk_shell.h"
#include "main/window/main_window.h"

namespace vortle::window::testing {

struct WindowHarness {
  explicit WindowHarness(std::shared_ptr<DialogStandIn> stand_in = nullptr);
  ~WindowHarness();

  // Runs an async function body in the page and answers {"ok": ...} or {"error": ...}.
  Json script(const std::string& body);
  // The page loaded and its own scripts run (the document "complete").
  bool wait_loaded();

  GtkShell shell;
  app::AppState state;
  app::PendingUpdate pending;
  std::shared_ptr<GtkDialogs> dialogs;
  app::Managed managed{state, dialogs, pending, shell};
  app::CommandQueue queue{managed};
  std::unique_ptr<MainWindow> window;

 private:
  // Held by each of the tests' own commands while it runs; the destructor waits for none to be.
  std::shared_ptr<void> task_running();
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vortle::window::testing
