/*
 * Tables of inputs and expected results for the decisions taken at start: which mode the arguments
 * select, how far to raise the open file limit, and which inherited descriptors to use. Arguments,
 * limits, process id and activation variables are passed in as values, so a case does not depend
 * on how the test itself was started.
 */
#include "main/daemon/modes.h"

#include <gtest/gtest.h>

#include "main/daemon/daemon.h"
#include "platform/launchd.h"

namespace vortle::daemon {
namespace {

using S = std::vector<std::string>;

// Helper wins over scan and scan over daemon, wherever they stand. Switches must match exactly, so
// "--helper=status" and "--SCAN" select nothing.
TEST(Modes, SwitchPrecedenceDoesNotDependOnPosition) {
  struct Case {
    S args;
    Mode mode;
    // The arguments after the first occurrence of the winning switch, later repeats included;
    // daemon mode gets none.
    S rest;
  } cases[] = {
      {{"vortle", "--scan", "/tmp", "--helper", "status"}, Mode::Helper, {"status"}},
      {{"vortle", "--daemon", "--scan", "/tmp"}, Mode::Scan, {"/tmp"}},
      {{"vortle", "x", "--helper"}, Mode::Helper, {}},
      {{"vortle", "--helper", "a", "--helper", "b"}, Mode::Helper, {"a", "--helper", "b"}},
      {{"vortle", "extra", "--daemon", "more"}, Mode::Daemon, {}},
      {{"vortle", "--helper=status", "--SCAN", "-daemon", "--Helper"}, Mode::App, {}},
      {{"--scan", "a"}, Mode::Scan, {"a"}},  // the program path takes part
      {{"vortle"}, Mode::App, {}},
      {{"vortle", "\xff", "--scan"}, Mode::Scan, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_mode(c.args), (ModeChoice{c.mode, c.rest}))
        << ::testing::PrintToString(c.args);
  }
}

TEST(Modes, OpenFileLimit) {
  struct Case {
    rlim_t soft, hard;
    // Empty means the limit stays as it is. A soft limit below 10240 gives the smaller of 10240
    // and the hard limit: 256 with hard 1000 gives 1000.
    std::optional<rlim_t> wanted;
  } cases[] = {
      {256, RLIM_INFINITY, 10240},
      {256, 1000, 1000},
      {10239, 65536, 10240},
      {10239, 10239, 10239},
      {10240, 65536, {}},
      {65536, 65536, {}},
      {RLIM_INFINITY, RLIM_INFINITY, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raised_soft_limit(rlimit{c.soft, c.hard}), c.wanted) << c.soft;
}

TEST(Modes, InheritedDescriptorNumbers) {
  struct Case {
    const char* text;
    // Empty for text that is not wholly a number, is negative or overflows an int; a single
    // leading plus is accepted.
    std::optional<int> fd;
  } cases[] = {{"5", 5}, {"+5", 5},  {" 5", {}},  {"5x", {}}, {"99999999999", {}},
               {"", {}}, {"-1", {}}, {"++5", {}}, {"+", {}},  {"2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(parse_listen_fd(c.text), c.fd) << c.text;
}

TEST(Modes, SocketActivationEnvironment) {
  using platform::activation_descriptors;
  const pid_t self = 4321;
  auto run = [&](const char* pid, const char* fds, const char* names) {
    return activation_descriptors({pid, fds, names}, self, "HelperSocket");
  };
  // Variables without a process id, or with another process's, are not meant for this one.
  EXPECT_EQ(run(nullptr, "1", "HelperSocket").error(), ESRCH);
  EXPECT_EQ(run("1234", "1", "HelperSocket").error(), ESRCH);
  EXPECT_EQ(run("4321", nullptr, nullptr), std::vector<int>{});
  EXPECT_EQ(run("4321", "0", nullptr), std::vector<int>{});
  // Passed descriptors start at 3 and names go by position, so the second of two names is
  // descriptor 4.
  EXPECT_EQ(run("4321", "2", "other:HelperSocket"), std::vector<int>{4});
  EXPECT_EQ(run("4321", "3", "HelperSocket:x:HelperSocket"), (std::vector<int>{3, 5}));
  EXPECT_EQ(run("4321", "1", nullptr).error(), ENOENT);
  EXPECT_EQ(run("4321", "1", "other").error(), ENOENT);
  // Two descriptors with one name do not match up, which differs from a name that is not found.
  EXPECT_EQ(run("4321", "2", "HelperSocket").error(), EINVAL);
  EXPECT_EQ(run("4321", "x", "HelperSocket").error(), EINVAL);
}

}  // namespace
}  // namespace vortle::daemon
