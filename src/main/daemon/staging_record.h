// Where the daemon's operations may have staged, so that what a killed operation left is swept at
// the next start: the folders beside files (where the engine stages when /tmp is on another
// volume), noted with the rights the operation had, and the callers' own staging folders in /tmp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vortle::daemon {

class StagingRecord {
 public:
  // The record lives in `file` (kept by root alone; made when first needed).
  explicit StagingRecord(std::string file) : file_(std::move(file)) {}

  // Notes that an operation with `uid`'s rights may stage beside the file `path` (absolute, or
  // relative to the working folder). Folders on /tmp's volume are not noted: staging there goes
  // to the per-user folders.
  void note(uid_t uid, const std::string& path);

  // Sweeps every folder the record names, each with the rights it was noted with, then empties
  // the record. Answers how many staging files were removed.
  std::size_t sweep(std::chrono::seconds min_age);

 private:
  std::mutex mutex_;
  std::set<std::pair<uid_t, std::string>> noted_;
  std::string file_;
};

// The default place of the record: in the daemon's own private staging folder.
std::string default_staging_record();

// Stale staging files in the callers' own staging folders in /tmp ("/tmp/<uid>.brimfold" and its
// fresh variants), each swept with its owner's rights. As root only.
std::size_t sweep_callers_staging(std::chrono::seconds min_age);

// Stale staging files in a folder only root can change: only root can have put them there, so
// they are the daemon's whoever owns them (a clone keeps its original's owner).
std::size_t sweep_root_only_folder(const std::string& folder, std::chrono::seconds min_age);

}  // namespace vortle::daemon
