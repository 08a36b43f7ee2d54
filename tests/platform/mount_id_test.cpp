// The mount a path lies on: a bind mount is another mount of the same device. Run in a child
// with a private mount namespace, so the bind mount is nobody else's.
#include "platform/mount_id.h"

#include <fcntl.h>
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
    // Through a descriptor of the folder, the same status as through its path, mount included.
    for (const std::string& p : {dir + "/b", dir + "/bind"}) {
      const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const auto by_fd = folder_status_fd(fd);
      const auto by_path = folder_status(p.c_str(), false);
      ::close(fd);
      if (!by_fd || !by_path || by_fd->mount != by_path->mount || by_fd->inode != by_path->inode ||
          by_fd->device != by_path->device || by_fd->mode != by_path->mode ||
          by_fd->uid != by_path->uid)
        ::_exit(6);
    }
    int error = 0;
    if (folder_status_fd(-1, &error) || error != EBADF) ::_exit(7);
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
