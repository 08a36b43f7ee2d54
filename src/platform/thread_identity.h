// Per-thread identity and group membership.
//
// `pthread_setugid_np(uid, gid)` gives the calling thread its own user and group ids, and
// `pthread_setugid_np(KAUTH_UID_NONE, KAUTH_GID_NONE)` gives it the process's back; `initgroups`
// then sets the group list of a thread that has its own identity. `mbr_uid_to_uuid`,
// `mbr_gid_to_uuid` and `mbr_check_membership` answer group membership.
//
// Real equivalent, adapted: Linux credentials already belong to each thread, but the C library's
// set*id and setgroups wrappers change every thread of the process, so these go to the kernel
// directly (setresuid, setresgid, setgroups system calls) and touch the calling thread alone.
// - A switch needs an effective user id of 0 (EPERM otherwise, and also when the thread already
//   has its own identity). It sets the effective user id (which file access goes by) to the
//   caller's, all three group ids to `gid` and the group list to `gid` alone. The real and saved
//   user ids stay as they were (0): the saved one lets the thread take its own identity back, and
//   the real one keeps the caller from signalling the thread. The thread's effective capabilities
//   go with the effective id 0, as they do on Linux.
// - Going back restores exactly the ids and group list the thread had before the switch.
// - `initgroups` reads the user's groups with getgrouplist; on a switched thread it takes the
//   effective id 0 for the one setgroups call and drops it again.
// - Membership is getgrouplist of the user's name and primary group. The membership UUIDs encode
//   the id in the system's form for local users and groups.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "platform/result.h"

namespace vortle::platform {

inline constexpr uid_t KAUTH_UID_NONE = static_cast<uid_t>(-101);
inline constexpr gid_t KAUTH_GID_NONE = static_cast<gid_t>(-101);

// 0 or an error number.
int pthread_setugid_np(uid_t uid, gid_t gid);
// 0, or -1 with errno set; the calling thread's group list only.
int initgroups(const char* user, gid_t group);

using uuid_t = std::array<std::uint8_t, 16>;
// 0 or an error number.
int mbr_uid_to_uuid(uid_t uid, uuid_t& uu);
int mbr_gid_to_uuid(gid_t gid, uuid_t& uu);
// 0 with `ismember` set (1 member, 0 not), or an error number (EINVAL for a UUID of the wrong
// kind, ENOENT for a user the user database does not know).
int mbr_check_membership(const uuid_t& user, const uuid_t& group, int& ismember);

}  // namespace vortle::platform
