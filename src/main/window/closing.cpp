#include "main/window/closing.h"

#include <thread>

namespace vortle::window {

namespace {

bool run_in_flight(app::AppState& state) {
  std::lock_guard lock(state.process_run.mutex);
  return state.process_run.job != nullptr;
}

// Nobody waits for the abort's answer.
class Unheard final : public app::Responder {
 public:
  void resolve(const app::Json&) override {}
  void reject(const app::Json&) override {}
};

}  // namespace

bool abandon_running_work(app::CommandQueue& queue, app::AppState& state,
                          std::chrono::milliseconds limit) {
  if (!run_in_flight(state)) return true;
  app::Invocation abort;
  abort.command = "abort_process";
  abort.responder = std::make_shared<Unheard>();
  queue.submit(std::move(abort));
  // The run clears its record only after its last file task has ended and cleaned up.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (run_in_flight(state)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vortle::window
