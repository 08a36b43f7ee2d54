// `malloc_zone_pressure_relief(NULL, 0)`: hands the allocator's free memory back to the system,
// from every zone.
//
// Real equivalent: glibc's malloc_trim(0), which releases the free pages inside every arena (the
// main one and each thread's). It does not shrink the free space at the top of a thread's arena:
// glibc gives that back only when it passes the trim threshold, which it raises by itself, as
// large blocks come and go, to 64 MiB per arena. A long-lived process that runs bursts of
// parallel work fixes the thresholds once at start (keep_allocator_thresholds), so that large
// blocks are mapped on their own and freed tops go back; the macOS allocator needs no such step.
#pragma once

#include <cstddef>

namespace vortle::platform {

// The bytes handed back where the allocator says (0 where it does not).
std::size_t malloc_zone_pressure_relief_all();

// Blocks of 1 MiB and more mapped on their own, arena tops trimmed past 1 MiB; before threads
// start allocating.
void keep_allocator_thresholds();

}  // namespace vortle::platform
