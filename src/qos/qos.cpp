#include "qos/qos.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace vortle::qos {

namespace {

thread_local bool t_pool_worker = false;

// Marks the pool's workers and gives each its class as it joins.
class WorkerObserver : public tbb::task_scheduler_observer {
 public:
  explicit WorkerObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    if (!t_pool_worker) set_worker_qos_utility();
    t_pool_worker = true;
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_pool_worker = false;
  }
};

struct GlobalPool {
  std::size_t threads;
  // n workers besides the external threads that only wait on the pool.
  tbb::global_control control;
  tbb::task_arena arena;
  WorkerObserver observer;

  explicit GlobalPool(std::size_t n)
      : threads(n),
        control(tbb::global_control::max_allowed_parallelism, n + 1),
        arena(static_cast<int>(n), 0),
        observer(arena) {
    arena.initialize();
  }
};

GlobalPool* g_pool = nullptr;
std::once_flag g_pool_once;

GlobalPool& pool() {
  ensure_global_pool();
  return *g_pool;
}

}  // namespace

UtilityQosScope::UtilityQosScope() {
  int rel = 0;
  read_ok_ = platform::pthread_get_qos_class_np(pthread_self(), &previous_, &rel) == 0;
  platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);
}

UtilityQosScope::~UtilityQosScope() {
  const platform::qos_class_t back = read_ok_ && previous_ != platform::QOS_CLASS_UNSPECIFIED
                                         ? previous_
                                         : platform::QOS_CLASS_DEFAULT;
  platform::pthread_set_qos_class_self_np(back, 0);
}

void set_worker_qos_utility() {
  platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);
}

std::size_t pool_size_for(long online) { return online > 0 ? static_cast<std::size_t>(online) : 4; }

void ensure_global_pool() {
  // Never destroyed: the pool lives until the process ends.
  std::call_once(g_pool_once,
                 [] { g_pool = new GlobalPool(pool_size_for(::sysconf(_SC_NPROCESSORS_ONLN))); });
}

std::size_t pool_thread_count() { return pool().threads; }

bool is_pool_thread() { return t_pool_worker; }

void run_in_pool(const std::function<void()>& work) {
  if (t_pool_worker) {
    work();
    return;
  }
  enqueue_and_wait(pool().arena, work);
}

void enqueue_and_wait(oneapi::tbb::task_arena& arena, const std::function<void()>& work) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  // Enqueued rather than executed, so that the caller only waits and the arena keeps its size.
  arena.enqueue([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace vortle::qos
