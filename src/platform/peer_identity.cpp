/*
 * Links a connected socket to the executable its peer runs. local_peer_token gathers the process
 * id and a pidfd, SecCodeCopyGuestWithAttributes turns them into a device and inode pair, and
 * SecCodeCheckValidity compares that pair with a requirement. Every SecCode made from a file comes
 * from code_of, so peer, own and path-named codes compare directly. The token must outlive the
 * lookup, which uses its pidfd.
 */
#include "platform/peer_identity.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vortle::platform {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

int peer_pidfd(int socket, pid_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  // A kernel without this option makes the call fail, and control falls through to opening by
  // process id.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && len == sizeof fd && fd >= 0)
    return fd;
#ifdef SYS_pidfd_open
  // Older kernels: a handle taken now, which still pins the process from here on.
  const long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened >= 0) return static_cast<int>(opened);
#endif
  return -1;
}

bool process_alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
  // Signal 0 delivers nothing and only tests the target; any error counts as not alive.
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
  (void)pidfd;
  return true;
#endif
}

Result<SecCode> code_of(const std::string& path) {
  struct ::stat st {};
  // stat follows the /proc exe link to the running file itself, even if its path has since been
  // renamed or removed.
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return fail(EACCES);
  return SecCode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the handle has one owner.
AuditToken::AuditToken(AuditToken&& other) noexcept
    : pid_(other.pid_),
      euid_(other.euid_),
      egid_(other.egid_),
      pidfd_(std::exchange(other.pidfd_, -1)) {}

AuditToken& AuditToken::operator=(AuditToken&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its stale number.
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    euid_ = other.euid_;
    egid_ = other.egid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

AuditToken::~AuditToken() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<AuditToken> local_peer_token(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_error();
  // The kernel reports process id 0 for a peer not visible in this pid namespace; no executable
  // could be looked up for it. local_peer_cred needs no process id and accepts such a peer.
  if (len != sizeof cred || cred.pid <= 0) return fail(EINVAL);
  return AuditToken(cred.pid, cred.uid, cred.gid, peer_pidfd(socket, cred.pid));
}

Result<xucred> local_peer_cred(int socket) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_error();
  if (len != sizeof cred) return fail(EINVAL);
  xucred out;
  out.cr_uid = cred.uid;
  out.cr_ngroups = 1;
  out.cr_groups[0] = cred.gid;
  return out;
}

Result<SecCode> SecCodeCopyGuestWithAttributes(const AuditToken& token) {
  // A default-built token has process id 0 and stops here.
  if (token.pid() <= 0) return fail(ESRCH);
  auto code = code_of("/proc/" + std::to_string(token.pid()) + "/exe");
  if (!code) return code;
  // The executable was read through the process id; it is the peer's only if the process the
  // pidfd holds is still alive, so that the id cannot have passed to another process.
  if (token.pidfd() >= 0 && !process_alive(token.pidfd())) return fail(ESRCH);
  return code;
}

Result<SecCode> SecCodeCopySelf() { return code_of("/proc/self/exe"); }

Result<SecCode> SecStaticCodeCreateWithPath(const std::string& path) {
  // c_str() would end at an embedded null, so the file examined would not be the one named.
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  return code_of(path);
}

SecRequirement SecCodeCopyDesignatedRequirement(const SecCode& code) { return {code}; }

int SecCodeCheckValidity(const SecCode& code, const SecRequirement& requirement) {
  // Both numbers must match, since inode numbers repeat across devices: device 1, inode 42 is not
  // device 2, inode 42.
  return code == requirement.code ? errSecSuccess : errSecCSReqFailed;
}

}  // namespace vortle::platform
