/*
 * Checks that taking on a caller's uid and gid affects one thread alone and is undone both by an
 * explicit restore and by dropping the guard. Thread ids are read from /proc, so one thread can
 * look at another while the switch is in force. The tests that really switch need root and an
 * account for kNobody, and skip without them. The rest covers refused users, access answers for
 * bad or missing paths, and group membership lookups.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "main/daemon/caller_identity.h"
#include "platform/thread_identity.h"
#include "throwaway_user.h"

namespace vortle::daemon {
namespace {

using testing::kNobody;

// "Uid:", "Gid:" and "Groups:" lines of one thread, as the kernel reports them.
struct ThreadIds {
  std::string uid, gid, groups;
};
// Works for a thread other than the calling one. If the thread is gone, the file doesn't open and
// all three strings stay empty.
ThreadIds ids_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  ThreadIds out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) out.uid = line.substr(4);
    if (line.starts_with("Gid:")) out.gid = line.substr(4);
    if (line.starts_with("Groups:")) out.groups = line.substr(7);
  }
  return out;
}
// The kernel puts tabs between the numbers and may end the line with a space, so
// "\t0\t65534\t0\t65534" becomes "0 65534 0 65534" before it is compared.
std::string squeeze(std::string s) {
  std::istringstream in(s);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool have_nobody() { return ::getpwuid(kNobody) != nullptr; }

TEST(CallerIdentity, SwitchIsPerThreadAndComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  if (!have_nobody()) GTEST_SKIP() << "no user 65534";
  const pid_t main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const ThreadIds before = ids_of(main_tid);

  // The two promises form a handshake: the worker publishes its thread id once switched, then
  // keeps the identity until the main thread has read /proc. Without the second one it could
  // switch back before being looked at.
  std::promise<pid_t> switched;
  std::promise<void> checked;
  std::thread worker([&] {
    auto guard = assume_caller_identity(kNobody, kNobody);
    if (!guard) {
      ADD_FAILURE() << guard.error().to_string();
      // Zero is no thread's id, so it tells the main thread that the switch failed. Leaving the
      // promise unset would block the main thread forever.
      switched.set_value(0);
      return;
    }
    EXPECT_TRUE(guard->switched());
    EXPECT_EQ(::geteuid(), kNobody);
    // The caller's rights: root's files are out of reach for writing.
    EXPECT_EQ(caller_may_access("/etc/passwd", R_OK | W_OK), false);
    EXPECT_EQ(caller_may_access("/etc/passwd", R_OK), true);
    switched.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    checked.get_future().wait();
    ASSERT_TRUE(restore_caller_identity(*guard));
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_TRUE(restore_caller_identity(*guard));  // nothing left to do
  });
  const pid_t worker_tid = switched.get_future().get();
  if (worker_tid == 0) {
    worker.join();
    return;
  }
  const ThreadIds during = ids_of(worker_tid);
  // The order is real, effective, saved, file system. Real and saved stay 0, which is what lets
  // the thread become root again, while all four gids change.
  EXPECT_EQ(squeeze(during.uid), "0 65534 0 65534");
  EXPECT_EQ(squeeze(during.gid), "65534 65534 65534 65534");
  EXPECT_EQ(squeeze(during.groups), "65534");
  // The main thread's lines must be unchanged while the worker is still switched.
  const ThreadIds others = ids_of(main_tid);
  EXPECT_EQ(others.uid, before.uid);
  EXPECT_EQ(others.gid, before.gid);
  EXPECT_EQ(others.groups, before.groups);
  EXPECT_EQ(::geteuid(), 0u);
  checked.set_value();
  worker.join();
}

TEST(CallerIdentity, GuardTakesTheIdentityBackWhenDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  if (!have_nobody()) GTEST_SKIP() << "no user 65534";
  // A thread of its own keeps a failed restore from leaving the main thread, and the tests after
  // it, with the wrong identity.
  std::thread([] {
    std::vector<gid_t> groups_before(64);
    const int n = static_cast<int>(::syscall(SYS_getgroups, 64, groups_before.data()));
    {
      auto guard = assume_caller_identity(kNobody, kNobody);
      ASSERT_TRUE(guard);
      // A second switch on a switched thread is refused.
      EXPECT_EQ(platform::pthread_setugid_np(0, 0), EPERM);
    }
    // The guard's scope has ended without a restore call, so real, effective and saved uid must
    // all be 0 again.
    uid_t r, e, s;
    ::getresuid(&r, &e, &s);
    EXPECT_EQ(r + e + s, 0u);
    std::vector<gid_t> groups_after(64);
    EXPECT_EQ(static_cast<int>(::syscall(SYS_getgroups, 64, groups_after.data())), n);
  }).join();
}

TEST(CallerIdentity, UnknownUserAndBadPaths) {
  if (::geteuid() == 0) {
    // Counts up from 4242 to the first uid without an account, so the test does not depend on the
    // machine's users.
    uid_t unknown = 4242;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    auto guard = assume_caller_identity(unknown, unknown);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().to_string(), "no user with uid " + std::to_string(unknown));
    EXPECT_EQ(::geteuid(), 0u);
  } else {
    // Without root nothing is switched.
    auto guard = assume_caller_identity(0, 0);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->switched());
  }
  // The length is given because a plain C string would end at "/etc": 4 characters, the null and 7
  // more make 12. A null byte is an error, whereas a missing file is simply answered with false.
  auto bad = caller_may_access(std::string("/etc\0/passwd", 12), R_OK);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Path contains null byte");
  EXPECT_EQ(caller_may_access("/nonexistent/file", R_OK), false);
}

TEST(CallerIdentity, Membership) {
  platform::uuid_t user{}, group{};
  platform::mbr_uid_to_uuid(0, user);
  platform::mbr_gid_to_uuid(0, group);
  // Starts at neither 0 nor 1, so an answer that was never written fails the comparison.
  int member = -1;
  ASSERT_EQ(platform::mbr_check_membership(user, group, member), 0);
  EXPECT_EQ(member, 1);  // root is in its own group
  platform::mbr_gid_to_uuid(65533, group);
  ASSERT_EQ(platform::mbr_check_membership(user, group, member), 0);
  EXPECT_EQ(member, 0);
  // The kinds of the two ids matter: a group in the user's place is refused.
  EXPECT_EQ(platform::mbr_check_membership(group, user, member), EINVAL);
}

}  // namespace
}  // namespace vortle::daemon
