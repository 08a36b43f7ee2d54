// A staging folder on another mount of the file's volume (a bind mount: the same st_dev) cannot
// take part in the swap; the engine stages on the file's own mount, and a swap that still fails
// across mounts is made from the file's own folder. Each case runs in a child process with a
// private mount namespace, so its mounts are seen by nobody else and vanish with it.
#include <sched.h>
#include <sys/mount.h>

#include "brimfold/src/engine.h"
#include "brimfold/src/fsops.h"
#include "brimfold/src/staging.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;

class StagingMounts : public TempDir {};

TEST_F(StagingMounts, SwapsOnTheFilesOwnMountWhateverTheStagingFolderIsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  struct Case {
    const char* name;
    const char* tmpdir;  // below the volume
    bool refuse_first_swap;
  };
  const Case cases[] = {
      // Before: the clone went into the bind mount and the swap failed with EXDEV.
      {"TMPDIR on a bind mount of the same volume", "bind", false},
      // The system refuses the swap across mounts although the folders look alike.
      {"swap refused with EXDEV", "b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vol = path("vol");
    ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
    enum : int { kOk = 0, kNoNamespace = 77, kNoMount = 78 };
    const pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(kNoNamespace);
      if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) ::_exit(kNoMount);
      for (const char* d : {"a", "b", "bind"}) ::mkdir((vol + "/" + d).c_str(), 0700);
      ::chmod((vol + "/a").c_str(), 0755);
      if (::mount((vol + "/b").c_str(), (vol + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(kNoMount);
      // A fresh image of this program does the work: the engine's thread pool does not survive
      // a fork, and the namespace survives an exec.
      ::setenv("TMPDIR", (vol + "/" + c.tmpdir).c_str(), 1);
      ::setenv("VORTLE_MOUNTS_VOL", vol.c_str(), 1);
      ::setenv("VORTLE_MOUNTS_REFUSE", c.refuse_first_swap ? "1" : "0", 1);
      ::execl("/proc/self/exe", "test", "--gtest_filter=StagingMountsChild.InsideTheNamespace",
              static_cast<char*>(nullptr));
      ::_exit(126);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "cannot mount tmpfs or bind";
    EXPECT_EQ(WEXITSTATUS(status), kOk) << "see the failure of InsideTheNamespace above";
    ::rmdir(vol.c_str());
  }
}

// The work of one case above, in the child's namespace; skipped anywhere else.
TEST(StagingMountsChild, InsideTheNamespace) {
  const char* vol_env = std::getenv("VORTLE_MOUNTS_VOL");
  if (vol_env == nullptr)
    GTEST_SKIP() << "run by SwapsOnTheFilesOwnMountWhateverTheStagingFolderIsOn";
  const std::string vol = vol_env;
  const bool refuse = std::string(std::getenv("VORTLE_MOUNTS_REFUSE")) == "1";
  const Bytes data = text_bytes(300000);
  const std::string file = vol + "/a/f.txt";
  write_raw(file, data);
  age(file);
  int refused = 0;
  if (refuse)
    set_swap_hook_for_testing(
        [&](const std::string&, const std::string&) { return refused++ == 0 ? EXDEV : 0; });
  FileProgress progress;
  auto r = compress_path(file, test_options(), &progress);
  set_swap_hook_for_testing({});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(r->get_if<CompressOutcome::Compressed>(), nullptr);
  EXPECT_EQ(read_all(file), data);
  EXPECT_TRUE(flagged(file));
  for (const char* d : {"a", "b"}) EXPECT_EQ(staging_leftovers(vol + "/" + d).size(), 0u) << d;
  if (refuse) {
    EXPECT_EQ(refused, 2) << "the swap was tried again from the file's own folder";
  }
}

// Root stages another user's file in the per-user folder (the file's own folder is not root's).
// A folder mounted over the per-user folder is another mount of /tmp's volume, where the swap
// cannot reach: a fresh per-user folder takes its place.
TEST_F(StagingMounts, PerUserFolderOnAnotherMountIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  enum : int { kOk = 0, kNoNamespace = 77, kNoMount = 78 };
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoNamespace);
    // This namespace's own /tmp: nobody else sees what is made in it.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) ::_exit(kNoMount);
    const std::string mine = per_user_staging_dir(0);
    ::mkdir("/tmp/elsewhere", 0700);
    ::mkdir(mine.c_str(), 0700);
    ::mkdir("/tmp/theirs", 0755);
    if (::chown("/tmp/theirs", 4321, 4321) != 0) ::_exit(kNoMount);
    if (::mount("/tmp/elsewhere", mine.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoMount);
    ::unsetenv("TMPDIR");
    ::setenv("VORTLE_PER_USER_MOUNT", "1", 1);
    ::execl("/proc/self/exe", "test",
            "--gtest_filter=StagingMountsChild.PerUserFolderOnAnotherMount",
            static_cast<char*>(nullptr));
    ::_exit(126);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "cannot mount tmpfs or bind";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "see the failure of PerUserFolderOnAnotherMount above";
}

TEST(StagingMountsChild, PerUserFolderOnAnotherMount) {
  if (std::getenv("VORTLE_PER_USER_MOUNT") == nullptr)
    GTEST_SKIP() << "run by PerUserFolderOnAnotherMountIsPassedOver";
  const Bytes data = text_bytes(300000);
  const std::string file = "/tmp/theirs/f.txt";
  write_raw(file, data);
  ASSERT_EQ(::chown(file.c_str(), 4321, 4321), 0);
  age(file);
  FileProgress progress;
  auto r = compress_path(file, test_options(), &progress);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(r->get_if<CompressOutcome::Compressed>(), nullptr);
  EXPECT_EQ(read_all(file), data);
  EXPECT_TRUE(flagged(file));
  EXPECT_EQ(lst(file).st_uid, 4321u);
  for (const char* d : {"/tmp/elsewhere", "/tmp/theirs"})
    EXPECT_EQ(staging_leftovers(d).size(), 0u) << d;
}

}  // namespace
}  // namespace fileops_test
