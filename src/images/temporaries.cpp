/*
 * Puts an extended attribute on files through an open descriptor, takes it off again by path, and
 * deletes leftovers that still carry it. The deletion looks at the name first, then opens and
 * locks the file, compares descriptor and name again, and reads the attribute last before it
 * unlinks. A check that fails on the way answers false and leaves the file in place.
 */
#include "images/temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brimfold/src/staging.h"
#include "platform/xattr.h"

namespace vortle::images {

namespace {

bool no_room_for_attributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == E2BIG; }

struct OwnedFd {
  int fd;
  // Closing also drops the flock, so the lock is still held while the name is unlinked.
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, OsError> mark_temporary(int fd) {
  if (auto set = platform::fsetxattr(fd, brimfold::kCloneMark, "", 0, 0, 0);
      !set && !no_room_for_attributes(set.error())) {
    return std::unexpected(qos::os_error(set.error()));
  }
  return {};
}

std::expected<void, OsError> unmark_temporary(const std::string& path) {
  auto removed =
      platform::removexattr(path.c_str(), brimfold::kCloneMark, platform::XATTR_NOFOLLOW);
  if (!removed && removed.error() != ENOATTR && removed.error() != ENOTSUP &&
      removed.error() != EOPNOTSUPP) {
    return std::unexpected(qos::os_error(removed.error()));
  }
  return {};
}

bool remove_stale_temporary(int dir_fd, const std::string& name, const timespec& now,
                            std::chrono::seconds min_age) {
  auto old_enough = [&](const struct ::stat& st) {
    // Whole seconds only: with a min_age of 60 and now at 1000, a change at 940 qualifies and one
    // at 941 does not.
    return now.tv_sec - st.st_ctim.tv_sec >= min_age.count();
  };
  struct ::stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !old_enough(st)) return false;
  // Should a FIFO or a link take the name after the stat, O_NONBLOCK keeps the open from waiting
  // and O_NOFOLLOW makes it fail.
  const OwnedFd f{::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return false;
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;  // a live branch holds it
  // Still the same file under that name, still not touched lately, and ours by its mark: what
  // cannot be read is not ours.
  struct ::stat held {
  }, now_st{};
  if (::fstat(f.fd, &held) != 0 ||
      ::fstatat(dir_fd, name.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_ino != now_st.st_ino || held.st_dev != now_st.st_dev || !old_enough(now_st))
    return false;
  if (!platform::fgetxattr(f.fd, brimfold::kCloneMark, nullptr, 0, 0, 0)) return false;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

}  // namespace vortle::images
