// SIGTERM, SIGINT and SIGHUP for a process that must wind its work down before it ends (a
// logout, a closed terminal, Ctrl-C): the signal is noted by a handler, and a thread of its own
// calls the owner's stop function, so the work in flight can be finished or abandoned cleanly.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vortle::app {

class StopSignals {
 public:
  // Installs the handlers. `on_stop` runs once, on the thread of this object, with the first
  // signal; a second signal ends the process at once with the conventional status. At most one
  // StopSignals lives at a time.
  explicit StopSignals(std::function<void(int signal)> on_stop);
  // Same as disarm().
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for a stop function in progress, then puts the previous handlers back. Later signals
  // act as they would without this object.
  void disarm();
  // The first signal taken, or 0.
  int received() const { return received_.load(); }
  // After the work is wound down: a process stopped by a signal ends as that signal would have
  // ended it (the handlers are put back first). Returns `status` when no signal came.
  int finish(int status);

 private:
  void watch();

  std::function<void(int)> on_stop_;
  std::atomic<int> received_{0};
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  bool armed_ = false;
};

// The conventional exit status of a process ended by `signal`: 128 + its number.
int signal_exit_status(int signal);

}  // namespace vortle::app
