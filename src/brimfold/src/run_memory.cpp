#include "brimfold/src/run_memory.h"

#include "brimfold/src/codec.h"
#include "brimfold/src/read_buffers.h"
#include "platform/memory_pressure.h"

namespace vortle::brimfold {

void release_run_memory() {
  release_thread_scratches();
  ReadBufferPool::global().trim();
  // Last: what the two above freed is then among the pages handed back.
  platform::malloc_zone_pressure_relief_all();
}

}  // namespace vortle::brimfold
