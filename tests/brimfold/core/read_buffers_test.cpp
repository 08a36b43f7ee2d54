#include "brimfold/src/read_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "qos/qos.h"

namespace vortle::brimfold {
namespace {

using Clock = std::chrono::steady_clock;

// The rules at a small scale: a limit of 256 KiB stands for the 256 MiB of the process's pool.
TEST(ReadBufferPool, NothingLeasedGrantsEvenAboveTheLimit) {
  constexpr std::uint64_t K = 1024;
  ReadBufferPool pool(256 * K);
  ProgressTracker t;
  auto lease = pool.lease(300 * K, t);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->size(), 300 * K);
  EXPECT_EQ(pool.leased(), 300 * K);
  lease->release();
  EXPECT_EQ(pool.leased(), 0u);
  EXPECT_EQ(pool.pooled(), 0u);  // more than the cap is never kept
}

TEST(ReadBufferPool, OrdinaryThreadWaitsForReleasePoolThreadNever) {
  constexpr std::uint64_t K = 1024;
  ReadBufferPool pool(256 * K);
  ProgressTracker t;
  auto big = pool.lease(250 * K, t);
  ASSERT_TRUE(big);

  // A pool worker is granted at once although the cap would be passed.
  bool granted_on_pool = false;
  qos::run_in_pool([&] {
    EXPECT_TRUE(qos::is_pool_thread());
    auto l = pool.lease(10 * K, t);
    granted_on_pool = l.has_value();
  });
  EXPECT_TRUE(granted_on_pool);

  // An ordinary thread waits until a release makes room.
  auto waiter = std::async(std::launch::async, [&] {
    auto l = pool.lease(10 * K, t);
    return l.has_value();
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  auto small = pool.lease(1 * K, t);  // the waiter then gets in by room, not by an idle pool
  big->release();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(pool.leased(), 1 * K);
}

TEST(ReadBufferPool, CancelledWaiterReturnsPromptly) {
  constexpr std::uint64_t K = 1024;
  ReadBufferPool pool(256 * K);
  ProgressTracker holder;
  auto big = pool.lease(250 * K, holder);
  FileProgress progress;
  ProgressTracker t(&progress);
  auto waiter = std::async(std::launch::async, [&] { return pool.lease(10 * K, t).has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto start = Clock::now();
  progress.cancelled = true;
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST(ReadBufferPool, ReleasedBuffersAreKeptWithinTheCapAndReused) {
  constexpr std::uint64_t K = 1024;
  ReadBufferPool pool(256 * K);
  ProgressTracker t;
  // Leased on a pool worker, which is never held back by the cap.
  auto lease_now = [&](std::uint64_t n) {
    std::optional<BufferLease> l;
    qos::run_in_pool([&] { l = pool.lease(n, t); });
    return l;
  };
  {
    auto others = lease_now(230 * K);
    auto chunk = lease_now(32 * K);
    chunk->release();  // 230 + 32 > 256: freed
    EXPECT_EQ(pool.pooled(), 0u);
    others->release();  // kept: nothing else is leased or pooled
    EXPECT_GE(pool.pooled(), 230 * K);
  }
  auto others = lease_now(200 * K);  // reuses the 230 KiB buffer
  EXPECT_EQ(pool.pooled(), 0u);
  auto chunk = lease_now(32 * K);
  chunk->release();  // 200 + 32 <= 256: kept
  EXPECT_GE(pool.pooled(), 32 * K);
  auto again = pool.lease(16 * K, t);  // the kept buffer, cut to 16 KiB
  EXPECT_EQ(again->size(), 16 * K);
  EXPECT_EQ(pool.pooled(), 0u);
  again->release();
  others->release();
  auto grown = pool.lease(300 * K, t);  // extended with zero bytes
  ASSERT_EQ(grown->size(), 300 * K);
  for (std::uint8_t b : grown->bytes()) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace vortle::brimfold
