// The first step of a processing run: the list of files it will work on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brimfold/src/staging.h"
#include "scan/roots.h"

namespace vortle::scan {

// Walks `paths` at the utility class and lists every regular file whose size is not 0 (which of
// them really change is decided file by file later). `cancel` is the run's flag: when it is set
// the walk ends early with the roots in hand partial and the later ones notScanned. Blocks.
//
// Staged clones that a killed run left beside its files are swept from every folder where the
// walk met one, by the rules of sweep_stale_staging with `staging_age`: the sweeps of the
// staging folders in /tmp never reach a file's own folder. The photo conversions' temporaries
// that a killed run left (is_conversion_temp_name) are swept from the folders where the walk
// met them by the same rules, and only the effective user's (only the user's own photos are
// converted) and only those marked as temporaries (images::remove_stale_temporary).
WalkResult walk_process_paths(std::vector<std::string> paths,
                              std::shared_ptr<std::atomic<bool>> cancel,
                              std::chrono::seconds staging_age = brimfold::kStaleStagingAge);

// What a walk could not read: a root it could not examine, a folder it could not list, an entry
// it could not stat. A processing run counts each as a failed file, for it never got to them.
// Privacy-protected places are not among them (the run reports those apart), nor entries that
// went away meanwhile (they are no files any more).
struct UnreadItem {
  std::string path;
  std::string why;
};
struct UnreadItems {
  std::uint64_t count = 0;        // every one, also those beyond the kept texts
  std::vector<UnreadItem> items;  // the roots' kept errors, root by root
  // "Could not read PATH: WHY" for each item.
  std::vector<std::string> messages() const;
};
UnreadItems unread_items(const WalkResult& walk);

// Removes the stale conversion temporaries in `folder`: the effective user's, held by no live
// branch, changed longer than `min_age` ago. Answers how many went.
std::size_t sweep_conversion_temps(const std::string& folder, std::chrono::seconds min_age);

}  // namespace vortle::scan
