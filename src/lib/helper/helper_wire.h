// The helper socket's line framing, shared by the daemon and its clients: one compact JSON value
// per line, keys in ascending byte order, lines of at most 1 MiB read through an 8 KiB buffer.
#pragma once

#include <array>
#include <chrono>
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

// What one request may hold once parsed, so that the memory a request costs follows what it
// holds rather than the length of its text: values of any kind (each element of an array or
// object counts, and so does the outermost value), and the bytes of all strings and keys.
struct JsonBounds {
  std::size_t elements = 1024;
  std::size_t string_bytes = 64u << 10;
};
inline constexpr std::size_t kMaxEchoedIdBytes = 1024;

// Whether the text holds more than the bounds allow, read without building anything: the
// reason ("more than 1024 values", "more than 65536 bytes of strings"), or nothing (also for
// text that is not JSON at all, which the parser then describes).
std::optional<std::string> json_bounds_exceeded(std::string_view text, const JsonBounds& bounds);

// The value as one compact line with its newline; text that is not UTF-8 has U+FFFD in place of
// each invalid sequence.
std::string json_line(const Json& value);

// Sends all of `bytes` without raising SIGPIPE; a send interrupted by a signal is repeated, one
// that accepts nothing is a write-zero error.
std::expected<void, brimfold::IoError> send_all(int fd, std::string_view bytes);

std::expected<void, brimfold::IoError> write_json_line(int fd, const Json& value);

// send_all that gives up when the whole of `bytes` has not been taken by `deadline` (steady
// clock), with the error EAGAIN: a reader that takes a little now and then cannot keep the
// sender waiting for ever.
std::expected<void, brimfold::IoError> send_all_by(int fd, std::string_view bytes,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace vortle::lib
