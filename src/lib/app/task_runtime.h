// The runtime that carries task commands. Tasks run on a blocking pool whose threads run at the
// utility quality-of-service class; the pool grows while every thread is busy (task bodies block
// on file work and on the jobs they wait for, so a fixed size could starve a waiting body) and a
// thread that has been idle for a while ends.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vortle::app {

// Queues `task` on the blocking pool and returns at once. A task that throws is contained: the
// exception is dropped after the thread has written one diagnostic line. Throws
// std::system_error, with nothing queued, when the pool needed a new thread and could not start
// one.
void spawn_task(std::function<void()> task);

// Threads of the pool now, busy or idle (for the tests).
std::size_t task_pool_threads();

// The failure text of a blocking job that ended abnormally.
std::string blocking_failure_text(const std::exception_ptr& error);

// Runs blocking work of a task body on the calling pool thread and answers its value, or the
// failure text when it ended abnormally (threw).
template <class F>
auto run_blocking(F&& work)
    -> std::expected<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                        std::invoke_result_t<F>>,
                     std::string> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(work)();
      return std::monostate{};
    } else {
      return std::forward<F>(work)();
    }
  } catch (...) {
    return std::unexpected(blocking_failure_text(std::current_exception()));
  }
}

}  // namespace vortle::app
