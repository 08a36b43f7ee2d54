// The first step of a processing run: the list of files it will work on.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "scan/roots.h"

namespace vortle::scan {

// Walks `paths` at the utility class and lists every regular file whose size is not 0 (which of
// them really change is decided file by file later). `cancel` is the run's flag: when it is set
// the walk ends early with the roots in hand partial and the later ones notScanned. Blocks.
WalkResult walk_process_paths(std::vector<std::string> paths,
                              std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace vortle::scan
