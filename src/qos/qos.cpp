#include "qos/qos.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// The workers of for_each_in_pool. oneTBB's workers spin (about a hundred sched_yield calls each)
// every time their arena runs dry before they sleep, which a call per file made the engine's
// largest cost on small files; these wait on a condition variable.
class PieceWorkers {
 public:
  // Starts workers until there are n; a thread the system refuses throws, and a later call starts
  // the rest. The object must outlive every worker started, so it is never destroyed.
  void start(std::size_t n) {
    while (count_ < n) {
      std::thread([this] { work(); }).detach();
      ++count_;
    }
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    Job job(count, task);
    std::unique_lock lock(m_);
    jobs_.push_back(&job);
    const std::size_t wake = std::min(count, count_);
    lock.unlock();
    for (std::size_t i = 0; i < wake; ++i) ready_.notify_one();
    lock.lock();
    job.finished.wait(lock, [&] { return job.done == job.count; });
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  struct Job {
    Job(std::size_t n, const std::function<void(std::size_t)>& t) : count(n), task(&t) {}
    std::size_t count;
    const std::function<void(std::size_t)>* task;
    std::size_t next = 0, done = 0;
    std::exception_ptr error;
    std::condition_variable finished;
  };

  void work() {
    set_worker_qos_utility();
    t_pool_worker = true;
    std::unique_lock lock(m_);
    for (;;) {
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      const std::size_t i = job->next++;
      if (job->next == job->count) jobs_.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job->task)(i);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !job->error) job->error = error;
      // Under the lock: the caller cannot return (and free the job) before this is done.
      if (++job->done == job->count) job->finished.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable ready_;
  std::deque<Job*> jobs_;
  std::size_t count_ = 0;
};

PieceWorkers* g_pieces = nullptr;

PieceWorkers& piece_workers() {
  ensure_global_pool();
  return *g_pieces;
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
  // Both kinds of workers start here, on the thread that builds the pool: a thread inherits its
  // creator's identity, and the daemon builds the pool before it acts for anyone.
  // A thread the system refuses throws to the caller, and the next call tries again.
  std::call_once(g_pool_once, [] {
    const std::size_t n = pool_size_for(::sysconf(_SC_NPROCESSORS_ONLN));
    if (g_pieces == nullptr) g_pieces = new PieceWorkers;
    g_pieces->start(n);
    g_pool = new GlobalPool(n);
  });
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

void for_each_in_pool(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (t_pool_worker) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  piece_workers().run(count, task);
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
