#include "platform/flush.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace vortle::platform {

Status full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  return {};
}

namespace {

// File systems whose journal (or log) is committed in order behind a flush of the drive.
bool orders_data_before_later_metadata(int fd) {
  struct ::statfs fs {};
  while (::fstatfs(fd, &fs) != 0) {
    if (errno != EINTR) return false;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext4 (and ext3 with its journal)
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs: nothing reaches a disk at all
      return true;
    default:
      return false;
  }
}

}  // namespace

Status barrier_fsync(int fd) {
  if (!orders_data_before_later_metadata(fd)) return full_fsync(fd);
  constexpr unsigned kWritten =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, 0, 0, kWritten) != 0) {
    if (errno == EINTR) continue;
    // A descriptor or file system that cannot take it: the full flush still orders it.
    if (errno == ESPIPE || errno == EINVAL) return full_fsync(fd);
    return fail(errno);
  }
  return {};
}

Status sync_volume(int fd) {
  if (::syncfs(fd) != 0) return fail(errno);
  return {};
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace vortle::platform
