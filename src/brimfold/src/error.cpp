/*
 * Gives failures one error value that pairs a kind with exactly one detail: a system number, a
 * message or a typed payload. The factory functions derive or take the kind and go through the
 * private constructor, so kind and detail are set together and never change separately. The text
 * functions then branch on which detail is held.
 */
#include "brimfold/src/error.h"

#include <cerrno>
#include <cstring>

namespace vortle::brimfold {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::QuotaExceeded:
      return "QuotaExceeded";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Other";
}

// Several numbers share a kind (EACCES and EPERM), so the mapping cannot be undone; from_errno
// keeps the number as the detail as well.
IoErrorKind kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EDQUOT:
      return IoErrorKind::QuotaExceeded;
    default:
      return IoErrorKind::Other;
  }
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char* desc = ::strerror_r(errnum, buf, sizeof buf);
  std::string s = desc != nullptr ? desc : "Unknown error";
  s += " (os error ";
  s += std::to_string(errnum);
  s += ')';
  return s;
}

IoError IoError::from_errno(int errnum) { return IoError(kind_of_errno(errnum), errnum); }

// Call this straight after the failing call, as a later library call may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::message(IoErrorKind kind, std::string text) {
  return IoError(kind, std::move(text));
}

IoError IoError::payload(Payload p) {
  // The kind must be taken before the payload is moved into the error.
  const IoErrorKind kind = std::holds_alternative<GroupNotRestorable>(p)
                               ? IoErrorKind::PermissionDenied
                               : IoErrorKind::InvalidData;
  return IoError(kind, std::move(p));
}

std::optional<int> IoError::raw_os_error() const {
  if (const int* e = std::get_if<int>(&detail_)) return *e;
  return std::nullopt;
}

std::string IoError::to_string() const {
  if (const int* e = std::get_if<int>(&detail_)) return os_error_text(*e);
  if (const auto* m = std::get_if<std::string>(&detail_)) return *m;
  // Neither a number nor a message is held here, so Payload is the alternative left.
  return std::visit([](const auto& p) { return p.message(); }, std::get<Payload>(detail_));
}

std::string IoError::debug() const {
  if (const auto* p = std::get_if<Payload>(&detail_)) {
    return std::visit([](const auto& v) { return v.debug(); }, *p);
  }
  return to_string();
}

bool IoError::is_no_space() const {
  // An error built by message() has no number, so its kind alone answers.
  if (kind_ == IoErrorKind::StorageFull || kind_ == IoErrorKind::QuotaExceeded) return true;
  const auto e = raw_os_error();
  return e && (*e == ENOSPC || *e == EDQUOT);
}

}  // namespace vortle::brimfold
