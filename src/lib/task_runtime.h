// The runtime that carries task commands: each task runs on a thread of a blocking pool.
#pragma once

#include <functional>

namespace vortle::app {

void spawn_task(std::function<void()> task);

}  // namespace vortle::app
