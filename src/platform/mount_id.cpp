/*
 * Reads mount identifiers and folder status through statx. The path and descriptor forms share
 * folder_status_at and differ only in starting point and flags. A successful call does not prove
 * that the mount is known: the kernel marks the fields it filled in stx_mask, so that bit is
 * tested before stx_mnt_id is used.
 */
#include "platform/mount_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace vortle::platform {

std::optional<std::uint64_t> mount_id(const char* path) {
  struct ::statx stx {};
  // Cached attributes are enough here, so a network file system need not ask its server.
  if (::statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return stx.stx_mnt_id;
}

namespace {

std::optional<FolderStatus> folder_status_at(int dirfd, const char* path, int flags, int* error) {
  struct ::statx stx {};
  constexpr unsigned kMask =
      STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_MNT_ID;
  if (::statx(dirfd, path, flags | AT_STATX_DONT_SYNC, kMask, &stx) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  FolderStatus s;
  s.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
  s.inode = stx.stx_ino;
  s.mode = stx.stx_mode;
  s.uid = stx.stx_uid;
  s.gid = stx.stx_gid;
  if ((stx.stx_mask & STATX_MNT_ID) != 0) s.mount = stx.stx_mnt_id;
  return s;
}

}  // namespace

std::optional<FolderStatus> folder_status(const char* path, bool follow, int* error) {
  return folder_status_at(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, error);
}

std::optional<FolderStatus> folder_status_fd(int fd, int* error) {
  // With AT_EMPTY_PATH the empty path means fd itself, not a name below it.
  return folder_status_at(fd, "", AT_EMPTY_PATH, error);
}

bool same_mount(const char* a, const char* b) {
  const auto ma = mount_id(a), mb = mount_id(b);
  return !ma || !mb || *ma == *mb;
}

}  // namespace vortle::platform
