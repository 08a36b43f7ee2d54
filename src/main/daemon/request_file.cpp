#include "main/daemon/request_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"

namespace vortle::daemon {

RequestFile::RequestFile(RequestFile&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      status_(other.status_) {}

RequestFile::~RequestFile() {
  if (fd_ >= 0) ::close(fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

bool RequestFile::still_named() const {
  struct ::stat st;
  return ::fstatat(folder_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == status_.st_dev && st.st_ino == status_.st_ino;
}

std::expected<bool, int> RequestFile::accessible(int mode) const {
  // Asked of the open file itself, not of its name.
  if (::syscall(SYS_faccessat2, fd_, "", mode, AT_EMPTY_PATH | AT_EACCESS) == 0) return true;
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) return false;
  return std::unexpected(errno);
}

namespace {

long open_beneath(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

bool on_process_view(int fd) {
  struct ::statfs fs {};
  // A folder that cannot be examined is not served either.
  return ::fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

// What an open or status call that failed with `e` says of the request: a refusal of the caller
// or a missing file, or the system's own failure, which is reported as such.
Refusal refusal_of(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:
      return Unresolved::NotAllowed;
    default:
      return {Unresolved::Failed, e};
  }
}

}  // namespace

std::expected<RequestFile, Refusal> resolve_request_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Unresolved::NullByte);
  if (platform::is_resource_fork_path(path.c_str()))
    return std::unexpected(Unresolved::ResourceFork);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // An empty name (an empty path, a trailing slash) names no file; "." and ".." name folders.
  if (name.empty()) return std::unexpected(Unresolved::NotAllowed);
  if (name == "." || name == "..") return std::unexpected(Unresolved::NotRegular);

  const long folder_fd = open_beneath(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY);
  if (folder_fd < 0) return std::unexpected(refusal_of(errno));
  const int dir = static_cast<int>(folder_fd);
  if (on_process_view(dir)) {
    ::close(dir);
    return std::unexpected(Unresolved::ProcessView);
  }
  const long fd = open_beneath(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    if (e == ELOOP || e == ENXIO || e == EISDIR) return std::unexpected(Unresolved::NotRegular);
    return std::unexpected(refusal_of(e));
  }
  const int file = static_cast<int>(fd);
  struct ::stat st;
  Refusal refusal = Unresolved::NotAllowed;
  bool ok = false;
  if (::fstat(file, &st) != 0)
    refusal = {Unresolved::Failed, errno};
  else if (!S_ISREG(st.st_mode))
    refusal = Unresolved::NotRegular;
  else if (on_process_view(file))
    refusal = Unresolved::ProcessView;
  else
    ok = true;
  if (!ok) {
    ::close(file);
    ::close(dir);
    return std::unexpected(refusal);
  }
  return RequestFile(dir, file, name, st);
}

}  // namespace vortle::daemon
