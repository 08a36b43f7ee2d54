/*
 * Finds the administrators' group from the environment setting or a list of usual names, and
 * answers membership by turning user and group ids into UUIDs for the membership service. A
 * setting that names an unknown group yields nothing; the usual names are not tried then.
 */
#include "platform/admin_group.h"

#include <grp.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/thread_identity.h"

namespace vortle::platform {
namespace {

std::optional<gid_t> group_named(const std::string& name) {
  std::vector<char> buffer(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::optional<gid_t> admin_group() {
  if (const char* v = std::getenv(kAdminGroupVariable); v != nullptr && *v != '\0') {
    const char* end = v + std::strlen(v);
    unsigned long id = 0;
    auto [p, ec] = std::from_chars(v, end, id);
    // The whole text must be a number: "27" gives 27 without a database lookup, while "27x" is
    // looked up as a name. The limit leaves out 4294967295, which is (gid_t)-1, the reserved "no
    // id" value.
    if (ec == std::errc() && p == end && id <= 0xFFFFFFFEul) return static_cast<gid_t>(id);
    return group_named(v);
  }
  for (const char* name : {"sudo", "admin", "wheel"}) {
    if (auto gid = group_named(name)) return gid;
  }
  return std::nullopt;
}

bool is_administrator(uid_t uid, std::optional<gid_t> group) {
  if (!group) return false;
  uuid_t user{}, admins{};
  if (mbr_uid_to_uuid(uid, user) != 0) return false;
  if (mbr_gid_to_uuid(*group, admins) != 0) return false;
  int member = 0;
  if (mbr_check_membership(user, admins, member) != 0) return false;
  return member != 0;
}

bool is_administrator(uid_t uid) { return is_administrator(uid, admin_group()); }

}  // namespace vortle::platform
