// Errors met during a walk: how each is counted and the text the user sees.
#pragma once

#include <string>

namespace vortle::scan {

// One kept error of a root: the failing path (user-visible form, UTF-8) and its message.
struct WalkErrorItem {
  std::string path;
  std::string message;
};

inline constexpr std::size_t kMaxErrorItems = 20;

enum class WalkErrorClass { privacyBlocked, permissionDenied, vanished, otherErrors };

// EPERM is what privacy protection answers; EACCES is an ordinary permission problem; ENOENT an
// entry that went away meanwhile.
WalkErrorClass classify_walk_error(int err);

// The privacy text for EPERM; otherwise the system's description, " (os error N)".
std::string walk_error_message(int err);

}  // namespace vortle::scan
