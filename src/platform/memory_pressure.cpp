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

}  // namespace vortle::platform
