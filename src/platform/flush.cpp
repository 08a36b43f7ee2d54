#include "platform/flush.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace vortle::platform {

Status full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  return {};
}

namespace {

// Whether the ext4 (or ext2, ext3: one magic number) volume holding `fd` has a journal: its
// journal thread is named in sysfs as a number, or "<none>" where it runs without one. What
// cannot be read counts as no journal.
bool ext_volume_has_journal(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return false;
  char link[PATH_MAX];
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const ssize_t n = ::readlink(dev.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string_view target(link, static_cast<std::size_t>(n));
  const std::string name(target.substr(target.rfind('/') + 1));
  const std::string task = "/sys/fs/ext4/" + name + "/journal_task";
  const int t = ::open(task.c_str(), O_RDONLY | O_CLOEXEC);
  if (t < 0) return false;
  char text[32] = {};
  ssize_t got;
  while ((got = ::read(t, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(t);
  return got > 0 && text[0] >= '0' && text[0] <= '9';
}

// File systems whose journal (or log) is committed in order behind a flush of the drive.
bool orders_data_before_later_metadata(int fd) {
  struct ::statfs fs {};
  while (::fstatfs(fd, &fs) != 0) {
    if (errno != EINTR) return false;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:  // ext4, ext3, ext2: ordered only with a journal
      return ext_volume_has_journal(fd);
    case 0x58465342UL:  // XFS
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
