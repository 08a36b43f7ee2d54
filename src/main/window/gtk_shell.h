// The window shell as the command layer sees it: events and hand-offs to the GTK main thread.
#pragma once

#include <atomic>
#include <memory>

#include "lib/app/app_management.h"
#include "lib/shell/shell.h"
#include "main/window/outbox.h"

namespace vortle::window {

class GtkShell final : public app::Shell, public app::PanelHost {
 public:
  explicit GtkShell(app::AppHandle app);

  void emit(const std::string& event, const Json& payload) override {
    outbox_->emit(event, payload);
  }
  // Queues `fn` on the default main context; runs it at once when called on the loop's thread
  // from inside the loop.
  bool run_on_main(std::function<void()> fn) override;
  const app::AppHandle& app() const override { return app_; }
  void show_app_management_panel(const std::string& bundle_path) override;

  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
  // After the loop has ended: later hand-offs fail and queued ones are dropped unrun.
  void end_loop() { alive_->store(false); }

 private:
  app::AppHandle app_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace vortle::window
