// The helper socket's line framing, shared by the daemon and its clients: one compact JSON value
// per line, keys in ascending byte order, lines of at most 1 MiB read through an 8 KiB buffer.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "brimfold/src/error.h"

namespace vortle::lib {

using Json = nlohmann::json;

inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::size_t kLineLimit = 0x100000;
// Deepest nesting a line may hold (the outermost value counts as level 1).
inline constexpr int kMaxNesting = 127;

// Bytes received and not yet consumed.
struct LineBuffer {
  std::array<char, kReadBufferSize> bytes{};
  std::size_t position = 0;
  std::size_t filled = 0;
};

// Why a line could not be read.
enum class LineFault { Os, LimitExceeded, EofInsideLine };

struct LineError {
  LineFault fault = LineFault::Os;
  int os_error = 0;  // for Os
  // "Line limit exceeded", "EOF before newline", or the OS error's text.
  std::string text() const;
};

// Called before each receive: 0 to go on, or the error number the read fails with (the daemon's
// reader uses it to wait for input with a deadline).
using ReceiveGate = std::function<int()>;

// One line without its newline; nothing at a clean end of stream (no byte of a line received).
// A receive interrupted by a signal is a failure, not repeated.
std::expected<std::optional<std::string>, LineError> read_line(int fd, LineBuffer& buffer,
                                                               const ReceiveGate& gate = {});

bool is_valid_utf8(std::string_view text);

// One JSON value, with trailing whitespace allowed, nested at most kMaxNesting deep; the error is
// the reader's description of the fault (it names line and column). The text must be UTF-8.
std::expected<Json, std::string> parse_json_text(std::string_view text);

// The value as one compact line with its newline; text that is not UTF-8 has U+FFFD in place of
// each invalid sequence.
std::string json_line(const Json& value);

// Sends all of `bytes` without raising SIGPIPE; a send interrupted by a signal is repeated, one
// that accepts nothing is a write-zero error.
std::expected<void, brimfold::IoError> send_all(int fd, std::string_view bytes);

std::expected<void, brimfold::IoError> write_json_line(int fd, const Json& value);

}  // namespace vortle::lib
