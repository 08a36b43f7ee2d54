// Staging a private clone: the file is cloned (copy-on-write) into a staging folder on its own
// volume, and the clone is checked to have the original's owner, permission bits and group. All
// later work happens on the clone; only a swap puts it in the original's place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimfold/src/error.h"
#include "brimfold/src/snapshot.h"
#include "platform/mount_id.h"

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
  // A descriptor of the clone holding an exclusive flock for as long as any copy of the record
  // lives, so that a sweep of stale staging files never takes a clone in use.
  std::shared_ptr<const int> lock;
  // Staged through a pinned folder (see stage_clone): that folder's descriptor, borrowed, and the
  // file's name in it; -1 otherwise.
  int folder_fd = -1;
  std::string file_name;
};

inline constexpr std::string_view kStagedPrefix = ".brimfold.tmp.";

// The attribute that marks a temporary file written whole by a tool (a converted photo's), set
// through its own descriptor when it is made: its sweep removes only what carries it. A short
// name keeps it in the inode beside the rest on ext4.
inline constexpr const char* kCloneMark = "vl.clone";

// A clone's staging name ends in "." and its own inode number, given right after it is made:
// the name then proves what it holds. A sweep removes a file whose name names its own inode; a
// file under a name that names another inode is the file a swap replaced (its removal lost to a
// power cut or a kill) or a user's file that a failed swap back left there, and is removed only
// when the clone it names stands in the same folder holding all it holds: the same bytes, mode,
// owner and attributes.
bool names_its_inode(std::string_view name, std::uint64_t inode);

// Makes the clone ready to take the file's place: its data, resource fork and attributes reach
// the disk ahead of the swap (a barrier through its locked descriptor), so that a swap that
// reaches the disk never names a file whose contents did not. The flush of the folder after the
// swap then makes both stand.
IoResult<void> settle_clone(const StagedClone& staged);

// A staging file younger than this is never swept, whether locked or not: it covers the moment
// between the clone's creation and its lock, and the moment after a swap when the staging name
// holds the replaced file (a rename moves its change time).
inline constexpr std::chrono::seconds kStaleStagingAge{60};

// Removes the staging files in `folder` that a crashed or killed operation left: regular files
// named with the staging prefix that no process holds locked, changed longer than `min_age` ago,
// and ours (owned by the effective user; as root, anyone's in a folder of root's that neither
// group nor others can write to). Answers how many were removed; a folder that cannot be read
// removes nothing.
std::size_t sweep_stale_staging(const std::string& folder,
                                std::chrono::seconds min_age = kStaleStagingAge);
// One name of the folder open as `dir_fd`: removed when it is a regular file changed longer than
// `min_age` before `now` (the fine clock: time() runs behind the change times file systems stamp),
// ours (the effective user's, or anyone's with `any_owner`), and held by no process; checked again
// once locked. Answers whether it was removed.
bool remove_if_stale(int dir_fd, const std::string& name, const timespec& now,
                     std::chrono::seconds min_age, bool any_owner);
// The staging folders this user's operations use on their own: TMPDIR and the per-user folders
// in /tmp (the fresh ones made when the usual one was unusable included). The folders beside
// the files are the caller's to name.
// Root's own staging folder outside the shared /tmp (the helper keeps one in its state folder):
// when the process works as root it is tried before /tmp for a file on its mount, and swept with
// the other own folders. Set once at start, before any work; empty (the default) sets none.
void set_root_staging_folder(std::string folder);
std::vector<std::string> own_staging_folders();
// sweep_stale_staging over own_staging_folders(); how many files were removed.
std::size_t sweep_own_staging(std::chrono::seconds min_age = kStaleStagingAge);

// The staging folder is on the file's own mount: a folder of the same volume that another
// mount reaches (a bind mount) is passed over, since the swap cannot cross mounts.
// `folder_fd`, when given, is a descriptor of the folder that holds the file, opened when the
// path was checked, and `path` names the file through it (platform::descriptor_path): then the
// root identity is taken from that descriptor, not from a new walk of the names, so a folder
// swapped above it since changes nothing.
// `seen`, when given, is what the caller already read of the file (status and fingerprint): a
// status still the same to the change time keeps its fingerprint instead of hashing it again.
// `source_fd`, when given, is a descriptor of the file at `path` that the caller holds open
// (read-only): the clone and its snapshot are made through it, not by the path, from
// `source_status` where the caller has just read it there. `source_system` is the Linux status
// read with it, through a descriptor the caller opened for reading: the clone is made from that
// status without asking again.
IoResult<StagedClone> stage_clone(const std::string& path, int folder_fd = -1,
                                  const FileSnapshot* seen = nullptr, int source_fd = -1,
                                  const platform::Stat* source_status = nullptr,
                                  const struct ::stat* source_system = nullptr);
// A second clone of the file beside `staged`, made from that clone (the same contents, owner,
// attributes and ACL), with its identity, times and snapshot: what a second stage_clone would
// give without looking the file up again. The first clone stays; the caller removes both.
IoResult<StagedClone> clone_again(const StagedClone& staged);
// The identity of the file `name` in the folder open at `folder_fd`, without following a link.
// With `folder`, the folder's status comes back too, from the same look.
IoResult<PathIdentity> pinned_identity(int folder_fd, const std::string& name,
                                       platform::FolderStatus* folder = nullptr);
// The clone `staged` (finished or not) cloned again into the folder of `path`, checked and
// locked as stage_clone checks and locks a clone: for a swap that the staging folder could not
// make (another mount of the same volume). The first clone stays; the caller removes it.
IoResult<StagedClone> restage_beside(const StagedClone& staged, const std::string& path);
// Unlinks the clone; callers ignore the result.
IoResult<void> remove_staged(const StagedClone& staged);
// clonefile with CLONE_NOFOLLOW | CLONE_ACL.
IoResult<void> clone_file(const std::string& source, const std::string& target);
// chown(path, -1, gid); EPERM carries GroupNotRestorable.
IoResult<void> restore_group(const std::string& path, gid_t gid);
// The identity of the file at the absolute `path` and of its folder, resolved without following
// any link. With `seen`, the folder's status comes back too, read through the folder's descriptor.
IoResult<PathIdentity> open_beneath_root(const std::string& path,
                                         platform::FolderStatus* seen = nullptr);

// A user's file that a failed swap-back left under the staging name `displaced` is moved to a
// name of its own that says what it is, so that no sweep of staging files ever takes it: beside
// `path`, "NAME (Vortle recovered YYYY-MM-DD HHMMSS)" (local time; " 2", " 3", ... added when
// the name is taken, NAME shortened to fit a file name), else that name in the staging folder.
// Nothing is replaced. Answers where the file is now: `displaced` when neither rename could be
// made.
std::string keep_displaced(const std::string& displaced, const std::string& path);
// The recovered name of the file named `name` at `when`, with `number` (1: none) added.
std::string recovered_name(const std::string& name, std::time_t when, unsigned number = 1);

// The per-user staging folder in /tmp ("/tmp/<euid>.brimfold").
std::string per_user_staging_dir(uid_t uid);

}  // namespace vortle::brimfold
