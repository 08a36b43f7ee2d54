#include "lib/app/task_runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "qos/qos.h"

namespace vortle::app {

namespace {

// Idle threads beyond this wait end after kIdleLinger; the pool keeps a few warm for the next
// burst of calls.
constexpr std::size_t kWarmThreads = 4;
constexpr auto kIdleLinger = std::chrono::seconds(10);

class BlockingPool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (idle_ > 0) {
      queue_.push_back(std::move(task));
      // Claimed here rather than by the woken thread, so two quick submissions never count on
      // the same idle thread (a body waiting for the second task would wait forever).
      --idle_;
      ++wakeups_;
      cv_.notify_one();
      return;
    }
    // Started before the task is queued, so a thread that cannot be made leaves neither a task
    // nobody will run nor a count of a thread that does not exist; the caller gets the error.
    // The new worker waits for the lock held here.
    std::thread([this] { worker(); }).detach();
    ++threads_;
    queue_.push_back(std::move(task));
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void worker() {
    qos::set_worker_qos_utility();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        if (!cv_.wait_for(lock, kIdleLinger, [this] { return wakeups_ > 0; })) {
          --idle_;
          if (threads_ > kWarmThreads) {
            --threads_;
            return;
          }
          continue;
        }
        --wakeups_;
        continue;  // another thread may have taken the task meanwhile
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        std::fprintf(stderr, "vortle: a task ended abnormally: %s\n",
                     blocking_failure_text(std::current_exception()).c_str());
      }
      task = nullptr;  // release what the task held before waiting for the next one
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // waiting threads not yet claimed by a submission
  std::size_t wakeups_ = 0;  // claims not yet taken up by a waiting thread
};

// Never destroyed: detached workers may still wait on it while the process exits.
BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool;
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) { pool().submit(std::move(task)); }

std::size_t task_pool_threads() { return pool().threads(); }

std::string blocking_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("The task failed: ") + e.what();
  } catch (...) {
    return "The task failed unexpectedly.";
  }
}

}  // namespace vortle::app
