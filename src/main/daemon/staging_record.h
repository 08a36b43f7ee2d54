// Where the daemon's operations may have staged, so that what a killed operation left is swept at
// the next start: the folders beside files (where the engine stages when /tmp is another mount),
// noted with the rights the operation had, and the callers' own staging folders in /tmp.
//
// Every folder is reached without following a link: the record keeps each folder's device and
// inode beside its path, and a sweep walks the path with no link allowed anywhere and works only
// on the folder it noted. The names found in /tmp are looked at (lstat, owner) before anything
// is made of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "main/daemon/state_dir.h"

namespace vortle::daemon {

class StagingRecord {
 public:
  // The name of the record in the state folder.
  static constexpr const char* kFileName = "staged-beside";

  // The record lives in root's state folder (made when first needed).
  explicit StagingRecord(std::shared_ptr<const StateDir> dir);

  // Notes that an operation with `uid`'s rights may stage in the folder open at `folder_fd`
  // (the folder of the file it works on). A folder on /tmp's own mount is not noted: staging
  // there goes to the per-user folders.
  void note(uid_t uid, int folder_fd);

  // Sweeps every folder the record names, each with the rights it was noted with and only when
  // the path still leads, without a link, to the folder that was noted; then keeps in the record
  // only the folders that are still there. Answers how many staging files were removed.
  std::size_t sweep(std::chrono::seconds min_age);

 private:
  std::mutex mutex_;
  // (uid, device, inode) of the folders noted since the start.
  std::set<std::tuple<uid_t, std::uint64_t, std::uint64_t>> noted_;
  std::shared_ptr<const StateDir> dir_;
  // The mount of /tmp, looked up once at the start.
  std::optional<std::uint64_t> tmp_mount_;
};

// Stale staging files in the callers' own staging folders in /tmp ("/tmp/<uid>.brimfold" and its
// fresh variants), each swept with its owner's rights. As root only.
std::size_t sweep_callers_staging(std::chrono::seconds min_age);

// The uid a name of /tmp's staging folders carries ("<uid>.brimfold" or "<uid>.brimfold.<any>"):
// decimal digits that fit a uid_t; nothing for any other name.
std::optional<uid_t> staging_folder_uid(std::string_view name);

// Stale staging files in a folder only root can change, reached without any link: only root can
// have put them there, so they are the daemon's whoever owns them (a clone keeps its original's
// owner).
std::size_t sweep_root_only_folder(const std::string& folder, std::chrono::seconds min_age);

}  // namespace vortle::daemon
