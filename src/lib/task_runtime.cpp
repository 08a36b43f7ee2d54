/*
 * Starts a new detached thread for each task, so nothing can join it.
 */
#include "lib/task_runtime.h"

#include <thread>

namespace vortle::app {

void spawn_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace vortle::app
