// Whether nobody but root can change a file and what leads to it: what root runs, or a library a
// process of root's maps, is then as trusted as root itself.
//
// The file and every folder on its real path (every link resolved) must belong to root, and none
// may be writable by group or others (a POSIX ACL that grants more shows in the group bits). One
// exception: a folder that others may write but that carries the sticky bit (as /tmp does). There
// others can add names but cannot remove or rename an entry they do not own, and the entry below
// it on the path must be root's anyway.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vortle::platform {

struct RootOnlyJudgement {
  // The path with every link resolved: what was judged, and what to name the file by.
  std::string real_path;
  // The first object from / down, a folder or the file itself, that a user other than root can
  // change; nothing when only root can change any of them.
  std::optional<std::string> changeable_by_others;
};

// Judges the regular file at the absolute `path`. An error number when the path cannot be
// resolved (as realpath fails), names anything but a regular file (EINVAL), or changes while it
// is judged (ELOOP, ENOTDIR).
std::expected<RootOnlyJudgement, int> judge_root_only(const std::string& path);

// The file at `path` is a regular file that only root can change.
bool only_root_can_change(const std::string& path);

}  // namespace vortle::platform
