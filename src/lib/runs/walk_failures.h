// What a run's walk leaves undone, as the failures the run counts: each root that cannot be
// processed (missing, not a file or folder, a link, on a read-only volume, a refused path) and
// each entry the walk could not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/runs/process_run.h"
#include "scan/process_walk.h"

namespace vortle::app {

struct WalkFailures {
  std::uint64_t count = 0;               // every one, also those beyond the kept items
  std::vector<FailedItem> items;         // the unprocessed roots first, then the unread entries
  std::vector<std::string> read_errors;  // "Could not read PATH: WHY" of the unread entries
};

// A root inside another root is processed with it, a privacy-protected place is reported apart
// and a root the cancel flag kept out is no failure: none of them counts here.
WalkFailures walk_failures(const scan::WalkResult& walk);

}  // namespace vortle::app
