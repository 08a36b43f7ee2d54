// Staging a private clone: the file is cloned (copy-on-write) into a staging folder on its own
// volume, and the clone is checked to have the original's owner, permission bits and group. All
// later work happens on the clone; only a swap puts it in the original's place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "brimfold/src/error.h"
#include "brimfold/src/snapshot.h"

namespace vortle::brimfold {

// Device and inode of a file and of the directory that holds it, fixed by walking the path
// component by component without following links (root only).
struct PathIdentity {
  std::int64_t file_device = 0;
  std::uint64_t file_inode = 0;
  std::int64_t parent_device = 0;
  std::uint64_t parent_inode = 0;
  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
};

struct FileTimes {
  timespec atime{};
  timespec mtime{};
};

struct StagedClone {
  std::optional<PathIdentity> identity;  // present when staging ran as root
  std::string staged_path;
  FileTimes times;        // put back on the rewritten clone
  FileSnapshot snapshot;  // the original when it was cloned
};

inline constexpr std::string_view kStagedPrefix = ".brimfold.tmp.";

IoResult<StagedClone> stage_clone(const std::string& path);
// Unlinks the clone; callers ignore the result.
IoResult<void> remove_staged(const StagedClone& staged);
// True when the directory exists (now) and is private to `uid`: a real directory owned by it
// with mode 0700.
IoResult<bool> ensure_private_dir(const std::string& path, uid_t uid);
// clonefile with CLONE_NOFOLLOW | CLONE_ACL.
IoResult<void> clone_file(const std::string& source, const std::string& target);
// chown(path, -1, gid); EPERM carries GroupNotRestorable.
IoResult<void> restore_group(const std::string& path, gid_t gid);
IoResult<PathIdentity> open_beneath_root(const std::string& path);

// The per-user staging folder in /tmp ("/tmp/<euid>.brimfold").
std::string per_user_staging_dir(uid_t uid);

}  // namespace vortle::brimfold
