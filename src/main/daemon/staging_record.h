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
#include <functional>
#include <map>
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
  // How many folders the record keeps for one caller, and for all callers together. Users choose
  // how many folders they name: each has a share that no other can use up, and the whole stops
  // growing where no reasonable use reaches. Leftovers beside further folders are not swept at
  // start.
  static constexpr std::size_t kMaxPerCaller = 4096;
  static constexpr std::size_t kMaxNoted = 1u << 16;

  // The record lives in root's state folder (made when first needed).
  explicit StagingRecord(std::shared_ptr<const StateDir> dir);

  // Notes that an operation with `uid`'s rights may stage in the folder open at `folder_fd`
  // (the folder of the file it works on), in the share of `caller`, who asked for it (an
  // administrator's operations run with root's rights). A folder on /tmp's own mount is not
  // noted: staging there goes to the per-user folders.
  void note(uid_t uid, int folder_fd, uid_t caller);
  void note(uid_t uid, int folder_fd) { note(uid, folder_fd, uid); }

  // Sweeps every folder the record names, each with the rights it was noted with and only when
  // the path still leads, without a link, to the folder that was noted; then keeps in the record
  // only the folders that are still there (a path that is gone, leads elsewhere, leads through a
  // link or is too long to walk drops its entry), within each user's share, and every folder noted
  // while the sweep ran. Once `stopped` answers true (asked before each folder) the folders not yet
  // swept stay recorded as they are. Answers how many staging files were removed. One sweep at a
  // time: a sweep while another runs does nothing.
  std::size_t sweep(std::chrono::seconds min_age, const std::function<bool()>& stopped = {});

 private:
  using Key = std::tuple<uid_t, std::uint64_t, std::uint64_t>;
  // Takes `key` into the record for `caller` when the caller's share and the whole have room.
  // With the mutex held.
  bool admit(const Key& key, uid_t caller);

  std::mutex mutex_;
  // (uid, device, inode) of the folders in the record: noted since the start or kept by a sweep.
  std::set<Key> noted_;
  // How many of them each caller's notes brought.
  std::map<uid_t, std::size_t> per_caller_;
  // While a sweep runs: the entries noted since it read the record, which the record it writes
  // must keep.
  struct NotedMeanwhile {
    std::string text;
    std::set<Key> keys;
  };
  std::optional<NotedMeanwhile> noted_while_sweeping_;
  std::shared_ptr<const StateDir> dir_;
  // The mount of /tmp, looked up once at the start.
  std::optional<std::uint64_t> tmp_mount_;
};

// Called with each recorded folder's path just before a sweep works on it; empty: nothing.
void set_record_sweep_hook_for_testing(std::function<void(const std::string& folder)> hook);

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
