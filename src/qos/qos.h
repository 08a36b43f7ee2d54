// Background execution: blocking work at the utility quality-of-service class, and the one
// process-wide data-parallel pool whose workers all run at that class: oneTBB's workers for the
// parallel algorithms, and as many sleeping workers for the pieces of `for_each_in_pool`.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <functional>
#include <utility>

#include "platform/qos_thread.h"

namespace vortle::qos {

// Sets the utility class on the calling thread and gives the thread its previous class back when
// it goes out of scope (the default class when none was set or it could not be read).
class UtilityQosScope {
 public:
  UtilityQosScope();
  ~UtilityQosScope();
  UtilityQosScope(const UtilityQosScope&) = delete;
  UtilityQosScope& operator=(const UtilityQosScope&) = delete;

 private:
  platform::qos_class_t previous_ = platform::QOS_CLASS_UNSPECIFIED;
  bool read_ok_ = false;
};

// Runs blocking work on the current thread at the utility class and answers its result.
template <class F>
decltype(auto) with_utility_qos(F&& work) {
  UtilityQosScope scope;
  return std::forward<F>(work)();
}

// The start handler of a pool worker: the utility class, kept for the thread's life.
void set_worker_qos_utility();

// Builds the process-wide pool on the first call; later calls return at once. Safe to call from
// several threads at once.
void ensure_global_pool();

// Workers of a pool for `online` reported processors: that count, or 4 when it is 0 or the
// query failed (negative).
std::size_t pool_size_for(long online);

// Workers of the global pool (building it when needed).
std::size_t pool_thread_count();

// Whether the calling thread is a worker of the global pool.
bool is_pool_thread();

// Runs `work` inside the global pool, so that the parallel algorithms it starts use the pool's
// workers, and blocks until it is done. A caller outside the pool only waits (it takes no part
// in the work); a pool worker runs it directly. Exceptions reach the caller.
void run_in_pool(const std::function<void()>& work);

// Runs task(i) for every i in [0, count) on the pool's workers and blocks until every one has
// run; the caller only waits, and the first exception a task throws reaches it after all are done.
// Meant for short independent pieces such as the chunks of a file: a call wakes at most `count`
// workers, and a worker without work sleeps instead of spinning, so many small calls (one per
// file) cost no processor time while the workers wait. From a pool worker the tasks run on it.
void for_each_in_pool(std::size_t count, const std::function<void(std::size_t)>& task);

// Hands `work` to `arena` and waits for it without taking part; exceptions come back to the
// caller.
void enqueue_and_wait(oneapi::tbb::task_arena& arena, const std::function<void()>& work);

}  // namespace vortle::qos
