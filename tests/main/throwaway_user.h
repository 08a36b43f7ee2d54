// A real account made for one test and removed again however the test ends (root only).
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace vortle::testing {

// The unprivileged "nobody" of a Debian machine.
inline constexpr uid_t kNobody = 65534;

inline std::string fresh_name(const char* prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 100000);
}

// A group made for one test and removed again however the test ends (root only).
class ThrowawayGroup {
 public:
  static std::optional<ThrowawayGroup> make() {
    const std::string name = fresh_name("vg");
    if (std::system(("groupadd " + name + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    return ThrowawayGroup(name);
  }
  ThrowawayGroup(ThrowawayGroup&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  ThrowawayGroup(const ThrowawayGroup&) = delete;
  ThrowawayGroup& operator=(const ThrowawayGroup&) = delete;
  ThrowawayGroup& operator=(ThrowawayGroup&&) = delete;
  ~ThrowawayGroup() {
    if (!name_.empty()) (void)std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  const std::string& name() const { return name_; }

 private:
  explicit ThrowawayGroup(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class ThrowawayUser {
 public:
  // A new account without a home folder or login shell, a member of `group` when one is named;
  // nothing when it cannot be made.
  static std::optional<ThrowawayUser> make(const std::string& group = "") {
    const std::string name = fresh_name("vt");
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " +
                            (group.empty() ? std::string() : "-G " + group + " ") + name +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) {
      remove(name);
      return std::nullopt;
    }
    return ThrowawayUser(name, pw->pw_uid, pw->pw_gid);
  }

  ThrowawayUser(ThrowawayUser&& o) noexcept
      : name_(std::move(o.name_)), uid_(o.uid_), gid_(o.gid_) {
    o.name_.clear();
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(ThrowawayUser&&) = delete;
  ~ThrowawayUser() {
    if (!name_.empty()) remove(name_);
  }

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  ThrowawayUser(std::string name, uid_t uid, gid_t gid)
      : name_(std::move(name)), uid_(uid), gid_(gid) {}
  static void remove(const std::string& name) {
    (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace vortle::testing
