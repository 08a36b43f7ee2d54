// Threads with a chosen stack size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>

namespace vortle::daemon {

// The stack of every connection reader and worker: 2 MiB, more in sanitizer builds, whose
// frames are several times larger.
std::size_t connection_stack_size();

// Starts `body` on a new thread; detached threads are never joined. The error number on failure.
std::expected<pthread_t, int> start_thread(std::function<void()> body, bool detached);

}  // namespace vortle::daemon
