#include "scan/process_walk.h"

#include "qos/qos.h"

namespace vortle::scan {

WalkResult walk_process_paths(std::vector<std::string> paths,
                              std::shared_ptr<std::atomic<bool>> cancel) {
  return qos::with_utility_qos([&] {
    WalkProgress progress;  // nobody reads it
    const WalkFilter non_empty = [](const FileStat& f) { return f.size != 0; };
    WalkResult result = walk_paths(paths, non_empty, *cancel, progress);
    paths.clear();
    paths.shrink_to_fit();
    cancel.reset();
    return result;
  });
}

}  // namespace vortle::scan
