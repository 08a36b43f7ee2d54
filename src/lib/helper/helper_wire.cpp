/*
 * Frames and checks the JSON lines that cross the helper's stream socket. read_line cuts one line
 * out of the received bytes and leaves the rest in the caller's LineBuffer, so one buffer has to
 * stay with one descriptor between calls. The text can then go through is_valid_utf8,
 * json_bounds_exceeded and parse_json_text, which share no state; the bounds check builds no
 * value, so it pays to run it before the parse. In the other direction json_line makes the line
 * and send_all or send_all_by pushes it out, the latter against a deadline.
 */
#include "lib/helper/helper_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vortle::lib {

std::string LineError::text() const {
  switch (fault) {
    case LineFault::LimitExceeded:
      return "Line limit exceeded";
    case LineFault::EofInsideLine:
      return "EOF before newline";
    // Leaves the switch, so the text comes from os_error, which read_line sets to 0 for the other
    // two faults.
    case LineFault::Os:
      break;
  }
  return brimfold::os_error_text(os_error);
}

std::expected<std::optional<std::string>, LineError> read_line(int fd, LineBuffer& buffer,
                                                               const ReceiveGate& gate) {
  std::string line;
  for (;;) {
    // Receives only once the buffer is used up, so the gate is not called while bytes are left. If
    // one receive brings "a\nb\n", the first call returns "a" and the second returns "b" without
    // touching the socket.
    if (buffer.position >= buffer.filled) {
      if (gate) {
        if (const int e = gate(); e != 0) return std::unexpected(LineError{LineFault::Os, e});
      }
      const ssize_t n = ::recv(fd, buffer.bytes.data(), buffer.bytes.size(), 0);
      if (n < 0) return std::unexpected(LineError{LineFault::Os, errno});
      buffer.position = 0;
      buffer.filled = static_cast<std::size_t>(n);
      if (n == 0) {
        // An empty `line` here means the stream ended between lines; "ab" followed by the end of
        // the stream is a fault.
        if (line.empty()) return std::optional<std::string>{};
        return std::unexpected(LineError{LineFault::EofInsideLine, 0});
      }
    }
    const char* begin = buffer.bytes.data() + buffer.position;
    const char* end = buffer.bytes.data() + buffer.filled;
    for (const char* p = begin; p < end; ++p) {
      if (*p == '\n') {
        line.append(begin, p);
        buffer.position += static_cast<std::size_t>(p - begin) + 1;
        return std::optional<std::string>(std::move(line));
      }
      // The newline test comes first, so a line of exactly kLineLimit bytes passes when its
      // newline follows, and one more ordinary byte fails. The position then stands just past that
      // byte, so a further call would start in the middle of the long line.
      if (line.size() + static_cast<std::size_t>(p - begin) + 1 > kLineLimit) {
        buffer.position += static_cast<std::size_t>(p - begin) + 1;
        return std::unexpected(LineError{LineFault::LimitExceeded, 0});
      }
    }
    // A long line gets its whole room at once rather than by doublings, each of which would
    // copy it and leave twice its size behind.
    if (line.size() + static_cast<std::size_t>(end - begin) > kReadBufferSize * 8 &&
        line.capacity() <= kLineLimit)
      line.reserve(kLineLimit + 1);
    line.append(begin, end);
    buffer.position = buffer.filled;
  }
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are left out because they could only begin overlong two-byte forms, which the
    // range test after the loop does not look for.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Has to precede the loop below, which reads up to s[i + len - 1].
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

// The position of the bracket that opens one level too many, outside strings; nothing when the
// nesting stays within the limit. The parser proper then judges everything else.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return i;
    } else if (c == ']' || c == '}') {
      // A stray closer must not take the depth below zero, or later openers could nest that much
      // deeper than the limit.
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  if (auto at = too_deep_at(text)) {
    // `at` counts from 0 and columns from 1: 128 opening brackets in a row fail at index 127,
    // reported as column 128.
    return std::unexpected("recursion limit exceeded at line 1 column " + std::to_string(*at + 1));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Counts what the parser meets and stops it at the first bound passed.
class BoundsCounter {
 public:
  explicit BoundsCounter(const JsonBounds& bounds) : bounds_(bounds) {}
  std::optional<std::string> exceeded;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  // A string costs one value and its decoded bytes, a key its bytes alone: {"a":[1,2]} makes 4
  // values (the object, the array, two numbers) and 1 byte. The && keeps a reason set by value()
  // from being overwritten.
  bool string(Json::string_t& s) { return value() && text(s.size()); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return value(); }
  bool key(Json::string_t& s) { return text(s.size()); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return value(); }
  bool end_array() { return true; }
  // Stops the parser without setting `exceeded`, so text that turns out malformed before a bound
  // is passed yields no reason.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value() {
    if (++elements_ <= bounds_.elements) return true;
    exceeded = "more than " + std::to_string(bounds_.elements) + " values";
    return false;
  }
  bool text(std::size_t n) {
    string_bytes_ += n;
    if (string_bytes_ <= bounds_.string_bytes) return true;
    exceeded = "more than " + std::to_string(bounds_.string_bytes) + " bytes of strings";
    return false;
  }
  const JsonBounds& bounds_;
  std::size_t elements_ = 0;
  std::size_t string_bytes_ = 0;
};

}  // namespace

std::optional<std::string> json_bounds_exceeded(std::string_view text, const JsonBounds& bounds) {
  BoundsCounter counter(bounds);
  try {
    (void)Json::sax_parse(text, &counter);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return counter.exceeded;
}

std::string json_line(const Json& value) {
  // The replace handler keeps dump from throwing on invalid UTF-8. Newlines inside strings come
  // out escaped, so the one appended below is the only one and marks the end of the line.
  std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

std::expected<void, brimfold::IoError> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(brimfold::IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(
          brimfold::IoError::message(brimfold::IoErrorKind::Other, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, brimfold::IoError> write_json_line(int fd, const Json& value) {
  // The temporary string lives until send_all has returned, so the view into it stays valid.
  return send_all(fd, json_line(value));
}

std::expected<void, brimfold::IoError> send_all_by(int fd, std::string_view bytes,
                                                   std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps send from blocking, so the waiting happens in poll, limited by the time
    // left. The deadline is looked at only when the socket takes nothing, so bytes that fit still
    // go out after it.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      return std::unexpected(
          brimfold::IoError::message(brimfold::IoErrorKind::Other, "failed to write whole buffer"));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(brimfold::IoError::last_os_error());
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(brimfold::IoError::from_errno(EAGAIN));
    pollfd p{fd, POLLOUT, 0};
    // Readiness, a timeout and a signal all lead back to send. The cap keeps the cast to int in
    // range.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR)
      return std::unexpected(brimfold::IoError::last_os_error());
  }
  return {};
}

}  // namespace vortle::lib
