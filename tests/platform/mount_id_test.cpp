// The mount a path lies on: a bind mount is another mount of the same device. Run in a child
// with a private mount namespace, so the bind mount is nobody else's.
#include "platform/mount_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vortle::platform {
namespace {

namespace fs = std::filesystem;

TEST(MountIds, BindMountIsAnotherMountOfTheSameDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  char tmpl[] = "/var/tmp/vortle-mounts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    ::mkdir((dir + "/b").c_str(), 0700);
    ::mkdir((dir + "/bind").c_str(), 0700);
    if (::mount((dir + "/b").c_str(), (dir + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(78);
    const auto b = mount_id((dir + "/b").c_str());
    const auto bind = mount_id((dir + "/bind").c_str());
    if (!b || !bind) ::_exit(1);
    if (*b == *bind) ::_exit(2);
    if (!same_mount(dir.c_str(), (dir + "/b").c_str())) ::_exit(3);
    if (same_mount((dir + "/b").c_str(), (dir + "/bind").c_str())) ::_exit(4);
    if (mount_id((dir + "/missing").c_str())) ::_exit(5);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 77) GTEST_SKIP() << "no private mount namespace or bind mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vortle::platform
