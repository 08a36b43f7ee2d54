// Taking on a caller's identity for one thread of the daemon, and giving it back. A thread that
// cannot get the daemon's identity back ends the process rather than go on with the caller's.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "brimfold/src/error.h"

namespace vortle::daemon {

// The record of one switch, owned by the thread that made it. Dropping it with the identity
// still switched takes the daemon's identity back, and aborts the process when that fails.
class CallerIdentityGuard {
 public:
  explicit CallerIdentityGuard(bool switched) : switched_(switched) {}
  CallerIdentityGuard(CallerIdentityGuard&& other) noexcept;
  CallerIdentityGuard& operator=(CallerIdentityGuard&&) = delete;
  CallerIdentityGuard(const CallerIdentityGuard&) = delete;
  CallerIdentityGuard& operator=(const CallerIdentityGuard&) = delete;
  ~CallerIdentityGuard();

  bool switched() const { return switched_; }
  bool restored() const { return restored_; }

 private:
  friend std::expected<void, brimfold::IoError> restore_caller_identity(CallerIdentityGuard&);
  bool switched_ = false;
  bool restored_ = false;
};

// Gives the calling thread the caller's user id, group id and group list. Without an effective
// user id of 0 nothing is switched (the guard says so). Errors: the user database's, "no user
// with uid {}", or the failed switch's; the thread then has the daemon's identity.
std::expected<CallerIdentityGuard, brimfold::IoError> assume_caller_identity(uid_t uid, gid_t gid);

// Takes the daemon's identity back; does nothing once it is back.
std::expected<void, brimfold::IoError> restore_caller_identity(CallerIdentityGuard& guard);

// Whether the calling thread's effective ids may access `path` with `mode` (R_OK, or
// R_OK|W_OK); any refusal of the system, a missing file included, answers false. A path with a
// NUL byte is the error "Path contains null byte".
std::expected<bool, brimfold::IoError> caller_may_access(const std::string& path, int mode);

}  // namespace vortle::daemon
