// The pools an estimate runs on. The chunk trials of a scan's streaming estimate run on a
// dedicated pool beside the scan's walk (half the online processors, 2 when that half is below
// 3), whose workers run at the utility class; everything else runs on the process-wide pool of
// qos.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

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

}  // namespace vortle::estimate
