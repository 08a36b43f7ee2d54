#include "platform/memory_pressure.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vortle::platform {

std::size_t malloc_zone_pressure_relief_all() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  return 0;
}

void keep_allocator_thresholds() {
#if defined(__GLIBC__)
  // Set explicitly, either one also ends glibc's own raising of both.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

}  // namespace vortle::platform
