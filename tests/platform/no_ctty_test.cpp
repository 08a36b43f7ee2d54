// A terminal met where a file was expected never becomes the controlling terminal of a process
// that has none (as a daemon started by the service manager): its hang-up would end the process.
// Each open of the platform layer is given a pty's slave in a child with a session of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/file.h"
#include "platform/file_hold.h"
#include "platform/xattr.h"

namespace {

namespace pf = vortle::platform;

TEST(NoControllingTerminal, NoOpenOfTheLayerTakesATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pty = ::ptsname(master);

  const std::pair<const char*, std::function<void()>> opens[] = {
      {"open", [&] { (void)pf::open(pty.c_str(), O_RDWR); }},
      {"a hold", [&] { (void)pf::FileHold::take(pty.c_str()); }},
      {"the resource fork attribute",
       [&] {
         char b[8];
         (void)pf::getxattr(pty.c_str(), pf::XATTR_RESOURCEFORK_NAME, b, sizeof b, 0, 0);
       }},
  };
  for (const auto& [what, open] : opens) {
    SCOPED_TRACE(what);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setsid() < 0) ::_exit(2);
      open();
      // With a controlling terminal, /dev/tty opens.
      ::_exit(::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the terminal became the process's own";
  }
  ::close(master);
}

}  // namespace
