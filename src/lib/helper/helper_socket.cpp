/*
 * Finds the helper's socket path and opens client connections to it. connect_socket_path ties the
 * pieces together: it creates the socket, sets the optional time limit, checks the path through
 * unix_address and connects. Failures come back as IoError values, and each descriptor returned
 * belongs to the caller, who must close it.
 */
#include "lib/helper/helper_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/helper/helper_wire.h"

namespace vortle::lib {

using brimfold::IoError;

std::string helper_socket_path() {
  const char* v = std::getenv(kSocketPathVariable);
  // A value that is not valid UTF-8 is ignored in favour of the default path.
  if (v != nullptr && is_valid_utf8(v)) return v;
  return kDefaultSocketPath;
}

std::expected<sockaddr_un, IoError> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty name would be an abstract address on Linux, which no path names.
  if (path.empty()) {
    return std::unexpected(
        IoError::message(brimfold::IoErrorKind::InvalidInput, "empty socket path"));
  }
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::message(brimfold::IoErrorKind::InvalidInput,
                                            "paths must not contain interior null bytes"));
  }
  // The limit of 103 bytes holds even where sun_path is larger, as on Linux with its 108: 103
  // bytes pass, 104 are refused. The zeroed structure supplies the terminating null.
  if (path.size() >= sizeof addr.sun_path || path.size() > 103) {
    return std::unexpected(
        IoError::message(brimfold::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::expected<int, IoError> local_stream_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<int, IoError> connect_socket_path(const std::string& path,
                                                std::optional<std::chrono::milliseconds> timeout) {
  auto fd = local_stream_socket();
  if (!fd) return fd;
  if (timeout) {
    // A local connect waits for room in the listener's queue as a send waits for room.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  auto addr = unix_address(path);
  // The socket is already open when the path is checked, so a rejected path must close it too.
  if (!addr) {
    ::close(*fd);
    return std::unexpected(addr.error());
  }
  // Counts the bytes before sun_path, the path and its terminating null, not the whole structure.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    // Saved before close, which may overwrite errno.
    const IoError e = IoError::last_os_error();
    ::close(*fd);
    return std::unexpected(e);
  }
  return fd;
}

std::expected<int, IoError> duplicate_descriptor(int fd) {
  // The lowest number allowed is 3, so the copy never lands on standard input, output or error,
  // even if one of them is closed.
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(IoError::last_os_error());
  return d;
}

}  // namespace vortle::lib
