/*
 * Checks that background work runs at the utility class, from single threads up to the shared
 * pool. The first tests set a thread's class and compare it with the nice value and I/O priority
 * Linux reports; with_utility_qos is then tested for what it leaves behind. The rest use the
 * process-wide pool, which outlives each test, so they hold whichever runs first. Pool bodies
 * mostly count violations in atomics, and the caller checks the totals once the run has returned.
 */
#include "qos/qos.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vortle::qos {
namespace {

using namespace vortle::platform;

// rel starts at 1 so that the check for 0 proves the call wrote it.
qos_class_t current_class() {
  qos_class_t c = 0;
  int rel = 1;
  EXPECT_EQ(pthread_get_qos_class_np(pthread_self(), &c, &rel), 0);
  EXPECT_EQ(rel, 0);
  return c;
}

int current_nice() {
  errno = 0;
  // Linux keeps a nice value for each thread, so the thread id is passed, not the process id.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

bool may_lower_nice() {
  rlimit rl{};
  // The lowest nice value allowed is 20 minus the limit, so a limit of 20 just permits the return
  // from 10 to 0 that the tests need.
  return geteuid() == 0 || (getrlimit(RLIMIT_NICE, &rl) == 0 && rl.rlim_cur >= 20);
}

// Each case on a fresh thread, so that its class starts unset.
template <class F>
void on_fresh_thread(F f) {
  // The join lets f capture the caller's locals by reference. A failed ASSERT inside f leaves only
  // f, not the test.
  std::thread t(f);
  t.join();
}

TEST(QosThread, SetGetAndRejectedValues) {
  on_fresh_thread([] {
    EXPECT_EQ(current_class(), QOS_CLASS_UNSPECIFIED);
    // Refused in turn: an unknown class, a relative priority above 0, and one below the lowest
    // allowed, -15.
    EXPECT_EQ(pthread_set_qos_class_self_np(0x42, 0), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 1), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, -16), EINVAL);
    ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0), 0);
    EXPECT_EQ(current_class(), QOS_CLASS_UTILITY);
    EXPECT_EQ(current_nice(), 10);
    // The 1 selects a lookup by process or thread id, here the calling thread's.
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, static_cast<int>(syscall(SYS_gettid))),
              qos_io_priority(QOS_CLASS_UTILITY));
  });
}

// Going back from utility lowers the nice value from 10 to 0, which an ordinary user may not be
// allowed to do, hence the skip.
TEST(WithUtilityQos, RunsAtUtilityAndRestoresAHigherClass) {
  if (!may_lower_nice()) GTEST_SKIP() << "nice values cannot be lowered by this user";
  on_fresh_thread([] {
    ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INITIATED, 0), 0);
    const int r = with_utility_qos([] {
      EXPECT_EQ(current_class(), QOS_CLASS_UTILITY);
      EXPECT_EQ(current_nice(), 10);
      return 7;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(current_class(), QOS_CLASS_USER_INITIATED);
    EXPECT_EQ(current_nice(), 0);
  });
  on_fresh_thread([] {
    with_utility_qos([] {});
    EXPECT_EQ(current_class(), QOS_CLASS_DEFAULT);  // no class before: default after
  });
}

TEST(QosThread, TheClassInForceIsNotSetAgain) {
  if (!may_lower_nice()) GTEST_SKIP() << "nice values cannot be lowered by this user";
  on_fresh_thread([] {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0), 0);
    // A nice value set behind the emulation's back shows whether it calls the system again.
    ASSERT_EQ(setpriority(PRIO_PROCESS, tid, 12), 0);
    // Utility would set 10, so a nice value still at 12 shows that none of the three rounds
    // reached the system.
    for (int i = 0; i < 3; ++i) with_utility_qos([] {});
    EXPECT_EQ(current_nice(), 12);
    EXPECT_EQ(current_class(), QOS_CLASS_UTILITY);
    ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_DEFAULT, 0), 0);  // a change still counts
    EXPECT_EQ(current_nice(), 0);
  });
  // A thread inherits its creator's nice value: its first class is always carried out.
  on_fresh_thread([] {
    ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0), 0);
    on_fresh_thread([] {
      // The new thread has nice 10 but no class of its own. If the default class were taken as
      // already in force, the value would stay at 10.
      ASSERT_EQ(current_nice(), 10);
      ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_DEFAULT, 0), 0);
      EXPECT_EQ(current_nice(), 0);
    });
  });
}

TEST(GlobalPool, SizeRule) {
  // sysconf answers -1 when it cannot tell the processor count, so zero and negative counts fall
  // back to 4.
  EXPECT_EQ(pool_size_for(0), 4u);
  EXPECT_EQ(pool_size_for(-1), 4u);
  EXPECT_EQ(pool_size_for(1), 1u);
  EXPECT_EQ(pool_size_for(12), 12u);
}

TEST(GlobalPool, OneUtilityPoolOfOneWorkerPerProcessor) {
  std::vector<std::thread> callers;
  // Four threads race to build the pool, and a later call finds it built; the size must still be
  // that of one pool.
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { ensure_global_pool(); });
  for (auto& t : callers) t.join();
  ensure_global_pool();
  const std::size_t n = pool_thread_count();
  EXPECT_EQ(n, pool_size_for(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_FALSE(is_pool_thread());

  std::mutex m;
  std::set<std::thread::id> workers;
  std::atomic<int> not_pool{0}, not_utility{0};
  run_in_pool([&] {
    tbb::parallel_for(0, 2000, [&](int) {
      if (!is_pool_thread()) ++not_pool;
      if (current_class() != QOS_CLASS_UTILITY) ++not_utility;
      std::lock_guard lock(m);
      workers.insert(std::this_thread::get_id());
      // A little work, so that several workers take part.
      volatile int x = 0;
      // volatile keeps the compiler from dropping the loop; the sum, 1999000, fits an int.
      for (int i = 0; i < 2000; ++i) x = x + i;
    });
  });
  EXPECT_EQ(not_pool.load(), 0);
  EXPECT_EQ(not_utility.load(), 0);
  // An upper bound only, since the scheduler may leave some workers out.
  EXPECT_LE(workers.size(), n);
  EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);  // the caller only waited
  EXPECT_EQ(pool_thread_count(), n);                         // a second build changes nothing
}

TEST(GlobalPool, ExceptionsReachTheCallerAndNestedRunsWork) {
  EXPECT_THROW(run_in_pool([] { throw std::runtime_error("x"); }), std::runtime_error);
  int inner = 0;
  // 1 means the inner body ran on a pool thread, 2 on some other thread, and 0 that it never ran.
  run_in_pool([&] { run_in_pool([&] { inner = is_pool_thread() ? 1 : 2; }); });
  EXPECT_EQ(inner, 1);
}

TEST(GlobalPool, PiecesRunOnceEachOnUtilityWorkers) {
  const std::size_t n = pool_thread_count();
  // No piece, one, a few, and more than there are workers: with 4 workers the last is 17, so some
  // must take several.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, 4 * n + 1}) {
    std::vector<std::atomic<int>> runs(count);
    std::atomic<int> not_pool{0}, not_utility{0}, on_caller{0};
    const auto caller = std::this_thread::get_id();
    for_each_in_pool(count, [&](std::size_t i) {
      ++runs[i];
      if (!is_pool_thread()) ++not_pool;
      if (current_class() != QOS_CLASS_UTILITY) ++not_utility;
      if (std::this_thread::get_id() == caller) ++on_caller;
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
    EXPECT_EQ(not_pool.load(), 0);
    EXPECT_EQ(not_utility.load(), 0);
    EXPECT_EQ(on_caller.load(), 0);
  }
}

TEST(GlobalPool, PiecesFromManyCallersAndTheirExceptions) {
  // Several files at once, each with its own pieces; every caller sees only its own.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        // Caller c has c + 1 pieces, and -1 marks a piece that never ran. Plain ints suffice
        // because each piece writes its own element and the caller reads them after the call
        // returns.
        std::vector<int> seen(static_cast<std::size_t>(c + 1), -1);
        for_each_in_pool(seen.size(), [&](std::size_t i) { seen[i] = c; });
        for (int v : seen) wrong += v != c;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::atomic<int> ran{0};
  EXPECT_THROW(for_each_in_pool(8,
                                [&](std::size_t i) {
                                  ++ran;
                                  // One piece fails, yet the other seven must still run before the
                                  // exception reaches the caller.
                                  if (i == 3) throw std::runtime_error("x");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 8);  // the caller returns only once every piece is done
  int inner = 0;
  for_each_in_pool(1, [&](std::size_t) {
    // The outer piece holds a worker while it waits, so the nested call must finish even in a pool
    // of one. Two pieces on pool threads add up to 2; one elsewhere would make it 101.
    for_each_in_pool(2, [&](std::size_t) { inner += is_pool_thread() ? 1 : 100; });
  });
  EXPECT_EQ(inner, 2);
}

}  // namespace
}  // namespace vortle::qos
