/*
 * Builds one task arena on first use, keeps it for the life of the process and runs estimate work
 * in it. The arena's observer marks workers as they enter and unmarks them as they leave. That
 * thread-local mark lets run_in_estimate_pool run nested work directly and calling_pool_threads
 * report this pool's size instead of the process-wide one's.
 */
#include "estimate/est_core_pool.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "qos/qos.h"

namespace vortle::estimate {

namespace {

thread_local bool t_estimate_worker = false;

// oneTBB shares its workers between arenas, so a worker takes the estimate pool's name and class
// each time it enters the pool.
class EstimateObserver : public tbb::task_scheduler_observer {
 public:
  explicit EstimateObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    // Callbacks start only once observation is switched on.
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_estimate_worker = true;
    qos::set_worker_qos_utility();
    const int index = tbb::this_task_arena::current_thread_index();
    const std::string name = estimate_thread_name(index < 0 ? 0 : static_cast<std::size_t>(index));
    // Linux rejects names longer than 15 characters plus the terminator; "estimate-" leaves room
    // for six digits.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_estimate_worker = false;
  }
};

// Member order matters: the observer is constructed from the arena, so it must come after it and
// be destroyed before it.
struct EstimatePool {
  std::size_t threads;
  tbb::task_arena arena;
  EstimateObserver observer;
  explicit EstimatePool(std::size_t n)
      : threads(n), arena(static_cast<int>(n), 0), observer(arena) {
    arena.initialize();
  }
};

EstimatePool* g_pool = nullptr;
std::once_flag g_once;

EstimatePool& pool() {
  std::call_once(g_once, [] {
    try {
      g_pool = new EstimatePool(estimate_pool_size_for(::sysconf(_SC_NPROCESSORS_ONLN)));
    } catch (...) {
      std::fputs("estimate thread pool\n", stderr);
      std::abort();
    }
  });
  return *g_pool;
}

}  // namespace

std::size_t estimate_pool_size_for(long online) {
  if (online <= 0) return 2;
  const auto half = static_cast<std::size_t>(online / 2);
  // Halving drops the remainder: 5 processors give 2, 6 give 3 and 16 give 8.
  return half >= 3 ? half : 2;
}

std::string estimate_thread_name(std::size_t index) { return "estimate-" + std::to_string(index); }

std::size_t estimate_pool_threads() { return pool().threads; }

void run_in_estimate_pool(const std::function<void()>& work) {
  EstimatePool& p = pool();
  // A worker runs the work in place. If every worker queued work here and waited, no thread would
  // be left to run it.
  if (t_estimate_worker) {
    work();
    return;
  }
  qos::enqueue_and_wait(p.arena, work);
}

std::size_t calling_pool_threads() {
  if (t_estimate_worker) return pool().threads;
  const std::size_t n = qos::pool_thread_count();
  return n >= 1 ? n : 1;
}

}  // namespace vortle::estimate
