// The stop-signal watcher: a first signal reaches the stop function on the watcher's thread, and
// disarm returns whatever becomes of the byte that wakes the watcher.
#include "lib/app/stop_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <set>

namespace {

using vortle::app::StopSignals;

std::set<int> open_descriptors() {
  std::set<int> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return out;
}

// Makes every write(2) to `fd` by this thread fail with EIO from now on; false where filters
// cannot be installed.
bool fail_writes_to(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

bool filters_work_here() {
  const pid_t child = ::fork();
  if (child == 0) _exit(fail_writes_to(1000) ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(StopSignals, FirstSignalReachesTheStopFunction) {
  std::atomic<int> seen{0};
  StopSignals signals([&](int sig) { seen.store(sig); });
  ASSERT_EQ(::raise(SIGHUP), 0);
  // The stop function runs before disarm's join returns: the byte of the signal comes first.
  signals.disarm();
  EXPECT_EQ(seen.load(), SIGHUP);
  EXPECT_EQ(signals.received(), SIGHUP);
}

// The byte that wakes the watcher cannot be written: disarm returns all the same.
TEST(StopSignalsDeathTest, DisarmReturnsWhenTheWakeUpWriteFails) {
  if (!filters_work_here()) GTEST_SKIP() << "system call filters cannot be installed here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a disarm that hangs ends the child by SIGALRM
        const std::set<int> before = open_descriptors();
        StopSignals signals([](int) {});
        int write_end = -1;
        for (const int fd : open_descriptors()) {
          if (!before.contains(fd) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
            write_end = fd;
        }
        if (write_end < 0 || !fail_writes_to(write_end)) _exit(2);
        signals.disarm();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
