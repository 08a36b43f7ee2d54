#include "scan/process_walk.h"

#include <mutex>
#include <set>

#include "qos/qos.h"

namespace vortle::scan {

WalkResult walk_process_paths(std::vector<std::string> paths,
                              std::shared_ptr<std::atomic<bool>> cancel,
                              std::chrono::seconds staging_age) {
  return qos::with_utility_qos([&] {
    WalkProgress progress;  // nobody reads its figures
    std::mutex folders_lock;
    std::set<std::string> staging_folders;
    progress.staging_hook = [&](std::string_view folder, std::string_view) {
      std::lock_guard lock(folders_lock);
      staging_folders.emplace(folder);
    };
    const WalkFilter non_empty = [](const FileStat& f) { return f.size != 0; };
    WalkResult result = walk_paths(paths, non_empty, *cancel, progress);
    for (const std::string& folder : staging_folders)
      (void)brimfold::sweep_stale_staging(folder, staging_age);
    paths.clear();
    paths.shrink_to_fit();
    cancel.reset();
    return result;
  });
}

}  // namespace vortle::scan
