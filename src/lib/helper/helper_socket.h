// Where the helper daemon listens, and local stream sockets to reach it.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "brimfold/src/error.h"
#include "platform/service_registry.h"

namespace vortle::lib {

inline constexpr const char* kSocketPathVariable = platform::kHelperSocketVariable;
inline constexpr const char* kDefaultSocketPath = platform::kDefaultHelperSocket;

// VORTLE_SOCKET_PATH when it is set and UTF-8 (empty included), else the default path.
std::string helper_socket_path();

// The address of a local socket; an invalid-input error for a path holding a NUL byte or longer
// than the address allows (103 bytes).
std::expected<sockaddr_un, brimfold::IoError> unix_address(const std::string& path);

// A new local stream socket, closed on exec.
std::expected<int, brimfold::IoError> local_stream_socket();

// A local stream socket connected to `path`; closed again when connecting fails. With a
// `timeout`, a listener whose queue is full fails the connect (EAGAIN) once it has passed.
std::expected<int, brimfold::IoError> connect_socket_path(
    const std::string& path, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A duplicate closed on exec, at the lowest free number not below 3.
std::expected<int, brimfold::IoError> duplicate_descriptor(int fd);

}  // namespace vortle::lib
