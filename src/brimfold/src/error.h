// The engine's I/O error: a kind the callers branch on, and one of the system error number, a
// message, or a typed payload. Not worthwhile, cancelled and skips are results, never errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "brimfold/src/records.h"

namespace vortle::brimfold {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  StorageFull,
  QuotaExceeded,
  UnexpectedEof,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// The kind a system error number falls under (EACCES/EPERM permission denied, ENOSPC storage
// full, EDQUOT quota exceeded, ...).
IoErrorKind kind_of_errno(int errnum);

// The text of a system error: "<description> (os error N)".
std::string os_error_text(int errnum);

class IoError {
 public:
  using Payload = std::variant<VerifyMismatch, ResourceForkTooLarge, GroupNotRestorable>;

  // A system error: its kind follows from the number.
  static IoError from_errno(int errnum);
  // The current errno.
  static IoError last_os_error();
  static IoError message(IoErrorKind kind, std::string text);
  static IoError payload(Payload p);

  IoErrorKind kind() const { return kind_; }
  // The system error number, when the error came from the system.
  std::optional<int> raw_os_error() const;
  // The payload of the given type, or null.
  template <class P>
  const P* payload_if() const {
    const auto* p = std::get_if<Payload>(&detail_);
    return p != nullptr ? std::get_if<P>(p) : nullptr;
  }
  bool has_payload() const { return std::holds_alternative<Payload>(detail_); }

  // The user-facing text: the system error text, the message, or the payload's message.
  std::string to_string() const;
  // For diagnostics: payloads shown by name, others as to_string().
  std::string debug() const;

  // Storage full or quota exceeded, by kind or by number (ENOSPC, EDQUOT).
  bool is_no_space() const;

 private:
  IoError(IoErrorKind kind, std::variant<int, std::string, Payload> detail)
      : kind_(kind), detail_(std::move(detail)) {}

  IoErrorKind kind_;
  std::variant<int, std::string, Payload> detail_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The failure of a system call that set `errno` to `e`, ready to return.
inline std::unexpected<IoError> os_err(int e) { return std::unexpected(IoError::from_errno(e)); }

}  // namespace vortle::brimfold
