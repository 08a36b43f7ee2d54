// What the window's close does before the process ends: a processing run still going is aborted
// as the page's Stop does, and its files in flight are finished or abandoned (their clones
// removed) before the process exits.
#pragma once

#include <chrono>

#include "lib/app/app_state.h"
#include "lib/app/command_queue.h"

namespace vortle::window {

// Sends abort_process through the command queue when a run holds its job record, then waits up to
// `limit` for the run to let go of it. True when no run is left.
bool abandon_running_work(app::CommandQueue& queue, app::AppState& state,
                          std::chrono::milliseconds limit);

}  // namespace vortle::window
