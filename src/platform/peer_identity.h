// Who is at the other end of a local socket, and whether its code is ours.
//
// The system reads the peer's audit token (LOCAL_PEERTOKEN) and credentials (LOCAL_PEERCRED)
// from the socket and checks the peer's code signature against the designated requirement of the
// helper's own code (SecCodeCopyGuestWithAttributes, SecCodeCopySelf,
// SecCodeCopyDesignatedRequirement, SecCodeCheckValidity).
//
// Real equivalent, adapted:
// - The audit token is SO_PEERCRED (the peer's process id and effective ids as of connect) with a
//   pidfd of the peer: SO_PEERPIDFD where the kernel has it, else pidfd_open of the process id.
// - A code object is the identity of an executable file: its device and inode. The peer's code is
//   the file its /proc/PID/exe names; the process must still be the one the pidfd holds after that
//   file was examined, so a recycled process id is refused.
// - The designated requirement of a code object is "the very same file": the peer satisfies it
//   when its executable has the same device and inode as the one the requirement was made from.
//   SecStaticCodeCreateWithPath gives the code object of any executable file, so that a
//   requirement can name an executable other than the running one.
// - A peer that executed another program after it connected keeps its credentials but shows its
//   new executable; the kernel offers no exec count to compare, so only the current executable is
//   checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace vortle::platform {

// The peer's identity at connect time, with a handle on the process (pidfd, or -1 where the kernel
// gives none). Owns the handle.
class AuditToken {
 public:
  AuditToken() = default;
  AuditToken(pid_t pid, uid_t euid, gid_t egid, int pidfd)
      : pid_(pid), euid_(euid), egid_(egid), pidfd_(pidfd) {}
  AuditToken(AuditToken&& other) noexcept;
  AuditToken& operator=(AuditToken&& other) noexcept;
  AuditToken(const AuditToken&) = delete;
  AuditToken& operator=(const AuditToken&) = delete;
  ~AuditToken();

  pid_t pid() const { return pid_; }
  uid_t euid() const { return euid_; }
  gid_t egid() const { return egid_; }
  int pidfd() const { return pidfd_; }

 private:
  pid_t pid_ = 0;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
  int pidfd_ = -1;
};

// LOCAL_PEERTOKEN of a connected local socket.
Result<AuditToken> local_peer_token(int socket);

// LOCAL_PEERCRED: the credential record of the peer (`cr_groups[0]` is its effective group).
struct xucred {
  std::uint32_t cr_version = 0;
  uid_t cr_uid = 0;
  short cr_ngroups = 0;
  gid_t cr_groups[16] = {};
};
Result<xucred> local_peer_cred(int socket);

// A code object: the identity of one executable file.
struct SecCode {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const SecCode&, const SecCode&) = default;
};
// The designated requirement of a code object.
struct SecRequirement {
  SecCode code;
};

// errSecSuccess and the failure status of a check that does not hold.
inline constexpr int errSecSuccess = 0;
inline constexpr int errSecCSReqFailed = -67050;

// The code of the peer process behind `token` (ESRCH when it is gone or was replaced meanwhile).
Result<SecCode> SecCodeCopyGuestWithAttributes(const AuditToken& token);
// The code of this process.
Result<SecCode> SecCodeCopySelf();
// The code of the executable file at `path` (links followed).
Result<SecCode> SecStaticCodeCreateWithPath(const std::string& path);
SecRequirement SecCodeCopyDesignatedRequirement(const SecCode& code);
// errSecSuccess when `code` satisfies `requirement`, else errSecCSReqFailed.
int SecCodeCheckValidity(const SecCode& code, const SecRequirement& requirement);

}  // namespace vortle::platform
