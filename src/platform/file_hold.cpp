#include "platform/file_hold.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace vortle::platform {

namespace {

// Off unless a test turns it on; read on every take.
std::atomic<bool> unavailable_for_testing{false};

void close_keeping_errno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
}

}  // namespace

void set_file_holds_unavailable_for_testing(bool unavailable) {
  unavailable_for_testing.store(unavailable);
}

FileHold FileHold::take(const char* path) {
  FileHold h;
  if (unavailable_for_testing.load()) return h;
  // Non-blocking: opening a file that another process holds by a write lease would otherwise
  // wait for that lease, and a FIFO put at the path would wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    h.error_ = errno;
    // Someone holds the file exclusively, the way only a writer does.
    if (errno == EWOULDBLOCK) h.answer_ = HoldAnswer::InUse;
    return h;
  }
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    h.error_ = errno;
    close_keeping_errno(fd);
    return h;
  }
  if (!S_ISREG(st.st_mode)) {
    h.error_ = EINVAL;  // leases are for regular files only
    ::close(fd);
    return h;
  }
  return lease(fd, static_cast<std::int64_t>(st.st_dev), st.st_ino, false);
}

FileHold FileHold::lease(int fd, std::int64_t device, std::uint64_t inode, bool shared) {
  FileHold h;
  // The break is told by a signal that is ignored unless someone handles it (see the header);
  // it must be chosen before the lease exists.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    h.error_ = errno;
    if (errno == EAGAIN) h.answer_ = HoldAnswer::InUse;
    if (!shared) close_keeping_errno(fd);
    return h;
  }
  h.fd_ = fd;
  h.shared_ = shared;
  h.answer_ = HoldAnswer::Held;
  h.device_ = device;
  h.inode_ = inode;
  return h;
}

FileHold FileHold::take_fd(int fd) {
  FileHold h;
  if (unavailable_for_testing.load()) return h;
  // The caller's own descriptor: the lease belongs to its description, which a duplicate would
  // only share.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    h.error_ = errno;
    return h;
  }
  // A read lease is only for a regular file open read-only (for one open for writing the kernel
  // would answer EAGAIN, which must not read as another writer); O_PATH has no lease at all.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || !S_ISREG(st.st_mode) || (fl & O_ACCMODE) != O_RDONLY || (fl & O_PATH)) {
    h.error_ = fl < 0 ? errno : S_ISREG(st.st_mode) ? EBADF : EINVAL;
    return h;
  }
  return lease(fd, static_cast<std::int64_t>(st.st_dev), st.st_ino, true);
}

FileHold FileHold::take_own_fd(int fd, std::int64_t device, std::uint64_t inode) {
  if (unavailable_for_testing.load()) return FileHold{};
  return lease(fd, device, inode, true);
}

FileHold::FileHold(FileHold&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      shared_(o.shared_),
      answer_(o.answer_),
      error_(o.error_),
      device_(o.device_),
      inode_(o.inode_) {}

FileHold& FileHold::operator=(FileHold&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    shared_ = o.shared_;
    answer_ = o.answer_;
    error_ = o.error_;
    device_ = o.device_;
    inode_ = o.inode_;
  }
  return *this;
}

bool FileHold::broken() const {
  if (fd_ < 0) return false;
  // Breaking (or taken away when the break time ran out): the lease no longer reads as ours.
  // This alone answers for every writer that reached the lease, and costs one call when one did.
  if (::fcntl(fd_, F_GETLEASE) != F_RDLCK) return true;
  // A second call is needed while none did: an opener counts as a writer from just before it
  // reaches the lease, and one in that gap would write to the file once it is released (the file
  // it has, which may by then be the one replaced). Asking for the lease again repeats the
  // kernel's test for writers, which sees it. Neither call tells both: asking again does not
  // fail for a break begun by a writer that did not wait (O_NONBLOCK) or for a lease lost to
  // the break time, and the lease's state does not show an opener that has not reached it.
  return ::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0;
}

void FileHold::release() {
  if (fd_ < 0) return;
  // Closing our descriptor drops the lease with the description; on the caller's descriptor,
  // which stays open, the lease is dropped by itself.
  if (shared_) {
    (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace vortle::platform
