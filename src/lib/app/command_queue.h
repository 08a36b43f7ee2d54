// Hands the page's calls to one dispatcher thread in arrival order, so inline commands keep their
// order and never stall the thread that delivers the calls (the window's main thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/app/dispatcher.h"

namespace vortle::app {

class CommandQueue {
 public:
  explicit CommandQueue(Managed& managed);
  ~CommandQueue();  // answers what is queued, then joins
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues one call; an unknown name is rejected with "Command NAME not found".
  void submit(Invocation inv);

 private:
  void run();

  Managed& managed_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Invocation> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vortle::app
