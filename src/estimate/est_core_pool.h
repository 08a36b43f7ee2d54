// The pools an estimate runs on. The chunk trials of a scan's streaming estimate run on a
// dedicated pool beside the scan's walk (half the online processors, 2 when that half is below
// 3), whose workers run at the utility class; everything else runs on the process-wide pool of
// qos.h.
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "brimfold/src/codec.h"

namespace vortle::estimate {

// Threads of the estimate pool for `online` reported processors (0 or negative: unknown).
std::size_t estimate_pool_size_for(long online);

// "estimate-" followed by the index.
std::string estimate_thread_name(std::size_t index);

// Threads of the estimate pool, building it on first use.
std::size_t estimate_pool_threads();

// Runs `work` inside the estimate pool (building it on first use), so that the parallel
// algorithms it starts use the pool's threads, and blocks until it is done. Exceptions reach
// the caller. A failed build ends the process with "estimate thread pool".
void run_in_estimate_pool(const std::function<void()>& work);

// T of the time figures: the thread count of the pool the calling thread runs in, the
// process-wide pool's when it runs in none; at least 1.
std::size_t calling_pool_threads();

// The positions 0 to n - 1, longest item first (equal lengths in position order), so that the
// parts end close together rather than on one long item taken last.
template <class Length>
std::vector<std::size_t> longest_first(std::size_t n, Length&& length) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
  return order;
}

// Runs body(scratch, order[j]) for every j on the pool of the calling thread. The work goes in
// at most one part per thread; each part is a sequential loop that takes the next position from
// a shared cursor and keeps one CodecScratch for all its items, released when the part ends.
// Letting a range split down to single items would give every item a fresh scratch, and an
// encoder's tables (megabytes at the high levels) would be zeroed again for each 64 KiB piece.
template <class Body>
void for_each_in_parts(std::span<const std::size_t> order, Body&& body) {
  const std::size_t n = order.size();
  if (n == 0) return;
  const auto threads =
      static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const std::size_t parts = std::min(n, threads);
  std::atomic<std::size_t> next{0};
  oneapi::tbb::parallel_for(
      std::size_t{0}, parts,
      [&](std::size_t) {
        brimfold::CodecScratch scratch;
        for (std::size_t j; (j = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
          body(scratch, order[j]);
        }
      },
      oneapi::tbb::simple_partitioner{});
}

}  // namespace vortle::estimate
