// A shell without a window: events and channel records are recorded in the order they were sent.
// Used by the tests and by `vtool invoke`.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app/app_state.h"
#include "lib/shell/shell.h"

namespace vortle::app {

// One line of what a call produced: a channel record, an event, or the outcome.
struct HeadlessRecord {
  enum class Kind { channel, event, ok, error } kind;
  std::string name;  // the channel's argument name or the event's name
  Json value;
  Json line()
      const;  // {"channel":..,"record":..}, {"event":..,"payload":..}, {"ok":..}, {"error":..}
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(AppHandle app);
  ~HeadlessShell() override;  // ends the main loop

  void emit(const std::string& event, const Json& payload) override;
  bool run_on_main(std::function<void()> fn) override;
  const AppHandle& app() const override { return app_; }

  // Ends the main loop: later hand-offs fail.
  void stop_main_loop();

  // Calls one command through `dispatch_command` and waits for its outcome. A string value
  // "$channel" at the top level of `args` becomes a channel made for this call. When `sink` is
  // given it receives every record as it arrives; the whole list is also answered.
  std::vector<HeadlessRecord> invoke(Managed& managed, const std::string& command, const Json& args,
                                     std::function<void(const HeadlessRecord&)> sink = {});

  // Events emitted outside any `invoke`, oldest first.
  std::vector<std::pair<std::string, Json>> take_events();

 private:
  class Recorder;
  void main_loop();

  AppHandle app_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> main_queue_;
  bool main_stopped_ = false;
  std::thread main_thread_;
  std::vector<std::pair<std::string, Json>> events_;
  // Calls in progress, oldest first; events join the oldest, the one that started the job (a
  // call made while it runs, such as an abort, answers at once).
  std::vector<std::shared_ptr<Recorder>> active_;
};

}  // namespace vortle::app

namespace vortle::app {

// The managed objects and a headless shell, wired as start-up wires the window's.
struct HeadlessApp {
  HeadlessApp();
  explicit HeadlessApp(AppHandle app);

  HeadlessShell shell;
  AppState state;
  PendingUpdate pending;
  std::shared_ptr<DialogService> dialogs;
  Managed managed{state, dialogs, pending, shell};

  std::vector<HeadlessRecord> invoke(const std::string& command, const Json& args,
                                     std::function<void(const HeadlessRecord&)> sink = {}) {
    return shell.invoke(managed, command, args, std::move(sink));
  }
};

}  // namespace vortle::app
