/*
 * Switches one daemon thread to a caller's ids and back. The user's name is looked up first,
 * because the group list is built from it after the ids are set. The returned guard records
 * whether a switch took place; restore_caller_identity undoes it and can report a failure, while
 * the guard's destructor is the fallback and aborts instead. caller_may_access tests whatever
 * effective ids the thread has at that moment, so it belongs between the two.
 */
#include "main/daemon/caller_identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/thread_identity.h"

namespace vortle::daemon {

using brimfold::IoError;
using brimfold::IoErrorKind;

namespace {

constexpr std::size_t kUserRecordBuffer = 4096;

[[noreturn]] void abort_unrestored() {
  std::fputs("FATAL: Failed to restore original credentials! Aborting process.\n", stderr);
  std::fflush(stderr);
  std::abort();
}

int back_to_daemon() {
  return platform::pthread_setugid_np(platform::KAUTH_UID_NONE, platform::KAUTH_GID_NONE);
}

}  // namespace

CallerIdentityGuard::CallerIdentityGuard(CallerIdentityGuard&& other) noexcept
    : switched_(other.switched_), restored_(other.restored_) {
  // The emptied guard must not switch back when it is destroyed, since the new one now owns the
  // switch.
  other.switched_ = false;
}

CallerIdentityGuard::~CallerIdentityGuard() {
  if (switched_ && !restored_) {
    if (back_to_daemon() != 0) abort_unrestored();
    restored_ = true;
  }
}

std::expected<CallerIdentityGuard, IoError> assume_caller_identity(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return CallerIdentityGuard(false);

  std::string name;
  {
    std::vector<char> buffer(kUserRecordBuffer);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int e = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (e != 0) return std::unexpected(IoError::from_errno(e));
    if (found == nullptr || pw.pw_name == nullptr) {
      return std::unexpected(
          IoError::message(IoErrorKind::NotFound, "no user with uid " + std::to_string(uid)));
    }
    // Copied because pw_name points into the buffer, which ends with this block.
    name = pw.pw_name;
  }

  if (int e = platform::pthread_setugid_np(uid, gid); e != 0)
    return std::unexpected(IoError::from_errno(e));
  if (platform::initgroups(name.c_str(), gid) == 0) return CallerIdentityGuard(true);

  // Taken before switching back, which could overwrite errno.
  const IoError failed = IoError::last_os_error();
  if (int e = back_to_daemon(); e != 0) {
    // A second try: if it succeeds, the first try's error is still returned, with the daemon's
    // identity back.
    if (back_to_daemon() != 0) abort_unrestored();
    return std::unexpected(IoError::from_errno(e));
  }
  return std::unexpected(failed);
}

std::expected<void, IoError> restore_caller_identity(CallerIdentityGuard& guard) {
  if (guard.switched_ && !guard.restored_) {
    if (int e = back_to_daemon(); e != 0) return std::unexpected(IoError::from_errno(e));
  }
  guard.restored_ = true;
  return {};
}

std::expected<bool, IoError> caller_may_access(const std::string& path, int mode) {
  // c_str() would end at the NUL, and a shorter path would be tested.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError::message(IoErrorKind::InvalidInput, "Path contains null byte"));
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace vortle::daemon
