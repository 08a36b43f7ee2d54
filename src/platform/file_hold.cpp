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
  // The break is told by a signal that is ignored unless someone handles it (see the header);
  // it must be chosen before the lease exists.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    h.error_ = errno;
    if (errno == EAGAIN) h.answer_ = HoldAnswer::InUse;
    close_keeping_errno(fd);
    return h;
  }
  h.fd_ = fd;
  h.answer_ = HoldAnswer::Held;
  h.device_ = static_cast<std::int64_t>(st.st_dev);
  h.inode_ = st.st_ino;
  return h;
}

FileHold::FileHold(FileHold&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      answer_(o.answer_),
      error_(o.error_),
      device_(o.device_),
      inode_(o.inode_) {}

FileHold& FileHold::operator=(FileHold&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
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
  if (::fcntl(fd_, F_GETLEASE) != F_RDLCK) return true;
  // Asking for the lease again repeats the kernel's test for writers: an opener counts as one
  // from just before it reaches the lease, so one that is on its way shows here already.
  return ::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0;
}

void FileHold::release() {
  if (fd_ < 0) return;
  // Closing the descriptor drops the lease with it.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vortle::platform
