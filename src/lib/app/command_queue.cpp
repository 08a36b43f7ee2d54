/*
 * Runs queued calls one after another on a single thread, dispatching outside the lock so that
 * submit can add more meanwhile.
 */
#include "lib/app/command_queue.h"

namespace vortle::app {

// thread_ is declared last, so the mutex, the queue and the flag exist before run() touches them.
CommandQueue::CommandQueue(Managed& managed) : managed_(managed), thread_([this] { run(); }) {}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandQueue::submit(Invocation inv) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(inv));
  }
  cv_.notify_one();
}

void CommandQueue::run() {
  for (;;) {
    Invocation inv;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Waking with nothing queued means stopping; calls still in the queue are dispatched first.
      if (queue_.empty()) return;
      inv = std::move(queue_.front());
      queue_.pop_front();
    }
    // Copied because the dispatch below takes inv away.
    ResponderPtr responder = inv.responder;
    std::string name = inv.command;
    if (!dispatch_command(std::move(inv), managed_)) {
      responder->reject(Json(command_not_found(name)));
    }
  }
}

}  // namespace vortle::app
