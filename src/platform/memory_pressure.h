// `malloc_zone_pressure_relief(NULL, 0)`: hands the allocator's free memory back to the system,
// from every zone.
//
// Real equivalent: glibc's malloc_trim(0), which releases the free pages of every arena (the
// main one and each thread's), not only the top of the main heap.
#pragma once

#include <cstddef>

namespace vortle::platform {

// The bytes handed back where the allocator says (0 where it does not).
std::size_t malloc_zone_pressure_relief_all();

}  // namespace vortle::platform
