// What a finished run gives back to the system: the encoders' per-thread scratch, the read
// buffers kept for the next file, and the allocator's free pages that the run's threads left in
// their arenas. Safe between runs; a run that starts afterwards allocates afresh.
#pragma once

namespace vortle::brimfold {

void release_run_memory();

}  // namespace vortle::brimfold
