// The group whose members administer the machine (the system's "admin" group, gid 80).
//
// Real equivalent, adapted: Linux has no one such group. The setting VORTLE_ADMIN_GROUP names it
// (a group name, or a number); without it, the first of "sudo" (Debian), "admin" and "wheel"
// that the group database knows.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vortle::platform {

inline constexpr const char* kAdminGroupVariable = "VORTLE_ADMIN_GROUP";

// The administrators' group, or nothing when the group named (or none of the defaults) exists.
std::optional<gid_t> admin_group();

// Whether `uid` is an administrator: a member of `group` (admin_group() when not given), as the
// membership service answers. No group, or a failed question, is no.
bool is_administrator(uid_t uid, std::optional<gid_t> group);
bool is_administrator(uid_t uid);

}  // namespace vortle::platform
