// The client end of one connection to the helper daemon.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "brimfold/src/error.h"
#include "lib/helper/helper_wire.h"

namespace vortle::lib {

// Requests go out on `write_fd` (the connected socket), replies come in on `read_fd` (a duplicate)
// through an 8 KiB buffer. Belongs to one holder at a time; dropping it closes both descriptors.
class HelperConnection {
 public:
  HelperConnection(int write_fd, int read_fd);
  HelperConnection(HelperConnection&& other) noexcept;
  HelperConnection& operator=(HelperConnection&& other) noexcept;
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;
  ~HelperConnection();

  int write_fd() const { return write_fd_; }
  int read_fd() const { return read_fd_; }
  LineBuffer& read_buffer() { return *buffer_; }

 private:
  void close_all();
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::unique_ptr<LineBuffer> buffer_;
};

// Connects to the daemon's socket at `socket_path`; with a `timeout`, gives up on a daemon whose
// queue stays full (connect_socket_path).
std::expected<HelperConnection, brimfold::IoError> connect_helper(
    const std::string& socket_path,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace vortle::lib
