/*
 * Lists the non-empty files for a processing run, clears stale temporaries out of the folders
 * where the walk met some, and turns a walk's failures into a count with texts. During the walk a
 * hook only notes the folders; the sweeps follow once the walk has returned. The failure report is
 * made separately, from the finished result alone.
 */
#include "scan/process_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "images/temporaries.h"
#include "qos/qos.h"
#include "scan/dir_walk.h"
#include "scan/path_util.h"

namespace vortle::scan {

WalkResult walk_process_paths(std::vector<std::string> paths,
                              std::shared_ptr<std::atomic<bool>> cancel,
                              std::chrono::seconds staging_age) {
  return qos::with_utility_qos([&] {
    WalkProgress progress;  // nobody reads its figures
    std::mutex folders_lock;
    // Sets, so that a folder with many leftovers is swept once.
    std::set<std::string> staging_folders, conversion_folders;
    progress.staging_hook = [&](std::string_view folder, std::string_view name) {
      // The lock covers both sets, since walk threads may call the hook at the same time. A name
      // that is no staging name is taken for a conversion temporary.
      std::lock_guard lock(folders_lock);
      (is_staging_name(name) ? staging_folders : conversion_folders).emplace(folder);
    };
    const WalkFilter non_empty = [](const FileStat& f) { return f.size != 0; };
    WalkResult result = walk_paths(paths, non_empty, *cancel, progress);
    // This also runs after a cancelled walk, for the folders noted until then.
    for (const std::string& folder : staging_folders)
      (void)brimfold::sweep_stale_staging(folder, staging_age);
    for (const std::string& folder : conversion_folders)
      (void)sweep_conversion_temps(folder, staging_age);
    paths.clear();
    paths.shrink_to_fit();
    cancel.reset();
    return result;
  });
}

UnreadItems unread_items(const WalkResult& walk) {
  UnreadItems out;
  // Kept errors are told apart by their text, so privacy-protected places are recognised by the
  // message that EPERM gives.
  const std::string privacy = walk_error_message(EPERM);
  auto add = [&](const std::string& path, const std::string& why) {
    out.items.push_back({path, why});
  };
  for (const RootResult& root : walk.roots) {
    // Counters, not items, give the number: with 2 denied and 30 other errors `count` grows by 32,
    // though a root keeps at most 20 items.
    const std::uint64_t unread = root.counters.permissionDenied + root.counters.otherErrors;
    out.count += unread;
    // A failed root keeps its reason as the root's message, not as an error item.
    if (root.status == RootStatus::failed && unread != 0 && root.message)
      add(lossy_utf8(root.path), *root.message);
    for (const WalkErrorItem& e : root.errors)
      if (e.message != privacy) add(e.path, e.message);
  }
  return out;
}

std::vector<std::string> UnreadItems::messages() const {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const UnreadItem& i : items) out.push_back("Could not read " + i.path + ": " + i.why);
  return out;
}

// Names are collected first and removed afterwards, so the folder does not change while it is
// being read. A folder that cannot be opened answers 0.
std::size_t sweep_conversion_temps(const std::string& folder, std::chrono::seconds min_age) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::vector<std::string> names;
  // closedir also closes the stream's descriptor; the duplicate keeps `dir` open for the removals.
  if (DIR* d = ::fdopendir(::dup(dir))) {
    while (const dirent* e = ::readdir(d))
      if (is_conversion_temp_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // One reading of the clock, so that every name is judged against the same moment.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  for (const std::string& name : names)
    removed += images::remove_stale_temporary(dir, name, now, min_age) ? 1 : 0;
  ::close(dir);
  return removed;
}

}  // namespace vortle::scan
