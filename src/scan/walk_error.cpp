/*
 * Turns an errno value from a walk into a counting class and a readable message.
 */
#include "scan/walk_error.h"

#include <cerrno>
#include <cstring>

namespace vortle::scan {

WalkErrorClass classify_walk_error(int err) {
  if (err == EPERM) return WalkErrorClass::privacyBlocked;
  if (err == EACCES) return WalkErrorClass::permissionDenied;
  if (err == ENOENT) return WalkErrorClass::vanished;
  return WalkErrorClass::otherErrors;
}

std::string walk_error_message(int err) {
  if (err == EPERM)
    return "macOS privacy protection blocked this folder. Full Disk Access lifts it.";
  char buf[256];
  // The GNU strerror_r returns the address of the text, which need not be `buf`, so the returned
  // pointer is read and not the buffer.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string out(text);
  out.append(" (os error ").append(std::to_string(err)).push_back(')');
  return out;
}

}  // namespace vortle::scan
