/*
 * Switches the calling thread to another identity and back through raw system calls, and answers
 * group membership through UUIDs that carry an id. A switch first records the thread's ids and
 * groups in thread-local state, which the way back and `initgroups` both consult. The order of
 * calls matters, because group changes need effective user id 0: groups change before that id is
 * given up and after it is regained. Membership decodes both UUIDs, finds the user's name by id
 * and searches the same group list that `initgroups` would install.
 */
#include "platform/thread_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vortle::platform {
namespace {

// The ids and groups a switched thread had before its switch.
struct SavedIdentity {
  // The other fields count only while this is true; a failed switch may leave them filled, and the
  // next attempt overwrites them.
  bool switched = false;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;
};

thread_local SavedIdentity saved_identity;

// This wrapper and the two below turn the -1 and errno of `syscall` into 0 or an error number.
int sys_setresuid(uid_t r, uid_t e, uid_t s) {
  return ::syscall(SYS_setresuid, r, e, s) == 0 ? 0 : errno;
}
int sys_setresgid(gid_t r, gid_t e, gid_t s) {
  return ::syscall(SYS_setresgid, r, e, s) == 0 ? 0 : errno;
}
int sys_setgroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}

int read_groups(std::vector<gid_t>& out) {
  // A size of 0 asks the kernel for the count alone, which sizes the buffer for the second call.
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return errno;
  out.resize(static_cast<std::size_t>(n));
  const long m = ::syscall(SYS_getgroups, n, out.data());
  if (m < 0) return errno;
  out.resize(static_cast<std::size_t>(m));
  return 0;
}

// Back to the saved identity: the user ids first (0 is the saved id, so this is allowed), then,
// with the privilege that brings, the groups.
int restore_saved() {
  SavedIdentity& s = saved_identity;
  if (int e = sys_setresuid(s.ruid, s.euid, s.suid); e != 0) return e;
  if (int e = sys_setresgid(s.rgid, s.egid, s.sgid); e != 0) return e;
  if (int e = sys_setgroups(s.groups); e != 0) return e;
  // Cleared only after all three calls succeed, so a failed restore can be tried again.
  s.switched = false;
  return 0;
}

// Gets the list by retrying with a larger buffer. With 40 groups, the first call fails at 32 and
// sets `got` to 40, and the second fits. If no larger count is reported, the size doubles from 32
// to 4096 over the eight tries, then ENOMEM.
int user_groups(const char* user, gid_t group, std::vector<gid_t>& out) {
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    out.resize(static_cast<std::size_t>(n));
    int got = n;
    if (::getgrouplist(user, group, out.data(), &got) >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (got <= n)
      n *= 2;
    else
      n = got;
    if (n > 65536) return EINVAL;
  }
  return ENOMEM;
}

constexpr std::uint8_t kUserPrefix[12] = {0xFF, 0xFF, 0xEE, 0xEE, 0xDD, 0xDD,
                                          0xCC, 0xCC, 0xBB, 0xBB, 0xAA, 0xAA};
constexpr std::uint8_t kGroupPrefix[12] = {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF,
                                           0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};

// Puts the id after the prefix, high byte first: 501 (0x1F5) becomes 00 00 01 F5.
void encode(const std::uint8_t (&prefix)[12], std::uint32_t id, uuid_t& uu) {
  std::copy(std::begin(prefix), std::end(prefix), uu.begin());
  for (int i = 0; i < 4; ++i) uu[12 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

// Leaves `id` untouched when the prefix differs, which is how a group UUID is told from a user
// one.
bool decode(const std::uint8_t (&prefix)[12], const uuid_t& uu, std::uint32_t& id) {
  if (!std::equal(std::begin(prefix), std::end(prefix), uu.begin())) return false;
  id = 0;
  for (int i = 0; i < 4; ++i) id = (id << 8) | uu[12 + i];
  return true;
}

}  // namespace

int pthread_setugid_np(uid_t uid, gid_t gid) {
  SavedIdentity& s = saved_identity;
  // Tested before the privilege check, since a switched thread normally no longer has effective id
  // 0. A thread that never switched gets 0 and nothing changes.
  if (uid == KAUTH_UID_NONE && gid == KAUTH_GID_NONE) return s.switched ? restore_saved() : 0;
  if (uid == KAUTH_UID_NONE || gid == KAUTH_GID_NONE) return EINVAL;
  if (s.switched || ::geteuid() != 0) return EPERM;

  if (::getresuid(&s.ruid, &s.euid, &s.suid) != 0) return errno;
  if (::getresgid(&s.rgid, &s.egid, &s.sgid) != 0) return errno;
  if (int e = read_groups(s.groups); e != 0) return e;

  // Groups before the user id: changing them needs the privilege the user id switch gives up.
  if (int e = sys_setgroups(std::vector<gid_t>{gid}); e != 0) return e;
  // Each failure from here on undoes the earlier steps, which still works because the effective
  // user id has not changed yet.
  if (int e = sys_setresgid(gid, gid, gid); e != 0) {
    sys_setgroups(s.groups);
    return e;
  }
  // The real and saved ids stay 0: the saved one lets the thread come back, and with a real id
  // of 0 the caller cannot signal this thread (tgkill checks the target thread's real and saved
  // ids), while every file access goes by the effective id.
  if (int e = sys_setresuid(s.ruid, uid, 0); e != 0) {
    sys_setresgid(s.rgid, s.egid, s.sgid);
    sys_setgroups(s.groups);
    return e;
  }
  s.switched = true;
  return 0;
}

int initgroups(const char* user, gid_t group) {
  std::vector<gid_t> groups;
  // Looked up before any id changes, so the user database is read under the thread's current
  // identity.
  if (int e = user_groups(user, group, groups); e != 0) {
    errno = e;
    return -1;
  }
  SavedIdentity& s = saved_identity;
  if (!s.switched) {
    if (int e = sys_setgroups(groups); e != 0) {
      errno = e;
      return -1;
    }
    return 0;
  }
  uid_t r = 0, e = 0, sv = 0;
  if (::getresuid(&r, &e, &sv) != 0) return -1;
  // An id of -1 means leave unchanged, so only the effective id moves; the saved id of 0 permits
  // it.
  if (int err = sys_setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)); err != 0) {
    errno = err;
    return -1;
  }
  const int set = sys_setgroups(groups);
  // Runs even when setting the groups failed, so that error does not leave the thread at effective
  // id 0.
  const int back = sys_setresuid(static_cast<uid_t>(-1), e, static_cast<uid_t>(-1));
  if (set != 0 || back != 0) {
    errno = set != 0 ? set : back;
    return -1;
  }
  return 0;
}

int mbr_uid_to_uuid(uid_t uid, uuid_t& uu) {
  encode(kUserPrefix, uid, uu);
  return 0;
}

int mbr_gid_to_uuid(gid_t gid, uuid_t& uu) {
  encode(kGroupPrefix, gid, uu);
  return 0;
}

int mbr_check_membership(const uuid_t& user, const uuid_t& group, int& ismember) {
  std::uint32_t uid = 0, gid = 0;
  if (!decode(kUserPrefix, user, uid) || !decode(kGroupPrefix, group, gid)) return EINVAL;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in `pw` point into `buffer`, which must outlive their use below. An unknown uid
  // gives 0 with `found` null, hence the separate ENOENT.
  const int e = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
  if (e != 0) return e;
  if (found == nullptr || pw.pw_name == nullptr) return ENOENT;
  std::vector<gid_t> groups;
  if (int err = user_groups(pw.pw_name, pw.pw_gid, groups); err != 0) return err;
  // Written only on success; the primary group counts too, as getgrouplist includes the group
  // passed to it.
  ismember = std::find(groups.begin(), groups.end(), gid) != groups.end() ? 1 : 0;
  return 0;
}

}  // namespace vortle::platform
