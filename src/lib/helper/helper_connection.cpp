/*
 * Owns the two descriptors of one daemon connection and the buffer for its replies. Both
 * descriptors refer to the same socket, so the connection ends only when both, and any further
 * duplicate, are closed. Moving hands over all three members and leaves the source with -1 and no
 * buffer.
 */
#include "lib/helper/helper_connection.h"

#include <unistd.h>

#include <utility>

#include "lib/helper/helper_socket.h"

namespace vortle::lib {

HelperConnection::HelperConnection(int write_fd, int read_fd)
    : write_fd_(write_fd), read_fd_(read_fd), buffer_(std::make_unique<LineBuffer>()) {}

HelperConnection::HelperConnection(HelperConnection&& other) noexcept
    : write_fd_(std::exchange(other.write_fd_, -1)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

HelperConnection& HelperConnection::operator=(HelperConnection&& other) noexcept {
  if (this != &other) {
    // The descriptors held so far must be closed first, since overwriting their numbers would leak
    // them.
    close_all();
    write_fd_ = std::exchange(other.write_fd_, -1);
    read_fd_ = std::exchange(other.read_fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HelperConnection::~HelperConnection() { close_all(); }

void HelperConnection::close_all() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

std::expected<HelperConnection, brimfold::IoError> connect_helper(
    const std::string& socket_path, std::optional<std::chrono::milliseconds> timeout) {
  // Sends use MSG_NOSIGNAL: Linux has no per-socket no-SIGPIPE option.
  auto fd = connect_socket_path(socket_path, timeout);
  if (!fd) return std::unexpected(fd.error());
  auto dup = duplicate_descriptor(*fd);
  // No HelperConnection owns the socket yet, so this path has to close it by hand.
  if (!dup) {
    ::close(*fd);
    return std::unexpected(dup.error());
  }
  return HelperConnection(*fd, *dup);
}

}  // namespace vortle::lib
