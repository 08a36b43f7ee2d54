// Which mount a path lies on. Two folders on one file system (the same st_dev) may still lie on
// two mounts of it (a bind mount, a second mount of the same volume), and no rename or swap
// crosses from one to the other.
#pragma once

#include <cstdint>
#include <optional>

namespace vortle::platform {

// The identifier of the mount that holds `path` (links followed, as stat follows them);
// nothing when the path cannot be examined or the system does not tell its mount.
std::optional<std::uint64_t> mount_id(const char* path);

// Whether the two folders lie on one mount: true when the system cannot tell for either, so
// that callers fall back on comparing devices.
bool same_mount(const char* a, const char* b);

// What a folder walk of staging asks of a folder, in one call: its identity, type, owner and
// mode, and its mount (nothing where the system does not tell). `follow`: a final link is
// followed, as stat does; otherwise it is answered, as lstat does.
struct FolderStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::uint64_t> mount;
};
// The error is the errno of the call.
std::optional<FolderStatus> folder_status(const char* path, bool follow, int* error = nullptr);
// The same for the folder open at `fd` (O_PATH included).
std::optional<FolderStatus> folder_status_fd(int fd, int* error = nullptr);

}  // namespace vortle::platform
