/*
 * Runs real /bin/sh children through the two layers that start external tools. spawn_with_qos
 * hands back the raw wait status and both captured streams; run_tool and run_tool_checked add a
 * memory budget kind and messages that name the program. A child that ran and died is still a
 * result from run_tool, while the checked form turns it into an error that carries its stderr.
 * Messages are compared as whole strings, so a change of wording in either layer shows here.
 */
#include "qos/tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "images/tool_runner.h"
#include "mem_budget/mem_budget.h"

namespace {

using namespace vortle;

const std::string kSh = "/bin/sh";

TEST(ToolProcess, LargeOutputOnBothStreamsArrivesWhole) {
  // 3 MB on each stream: more than any pipe holds, so both must be drained at once.
  auto out = qos::spawn_with_qos(
      kSh, {"-c", "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_EQ(out->stdout, std::string(3'000'000, 'a'));
  EXPECT_EQ(out->stderr.size(), 3'000'000u);
}

TEST(ToolProcess, ChildSeesEmptyInputUtilityNiceAndNoInheritedDescriptor) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // 0 to 2 are the child's own standard streams, so only a number from 3 up can show inheritance.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  auto out = qos::spawn_with_qos(kSh, {"-c", "wc -c; nice; if [ -e /proc/self/fd/" + fd +
                                                 " ]; then echo open; else echo "
                                                 "closed; fi"});
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().text;
  // Utility is nice 10; a runner already nicer than that may not lower it without privilege.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  // A runner at nice 0 expects 10, an unprivileged one at 15 expects 15, and root at 15 expects
  // 10.
  const int nice_value = own > 10 && ::geteuid() != 0 ? own : 10;
  // The 0 comes from wc -c, which met end of input without reading a byte.
  EXPECT_EQ(out->stdout, "0\n" + std::to_string(nice_value) + "\nclosed\n");
}

TEST(ToolProcess, SignalDeathAndNonZeroExit) {
  auto killed =
      images::run_tool(kSh, {"-c", "kill -9 $$"}, "/nonexistent", mem_budget::BudgetKind::Jpegtran);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_NE(killed->wait_status, 0);
  EXPECT_TRUE(WIFSIGNALED(killed->wait_status));
  auto checked = images::run_tool_checked(kSh, {"-c", "kill -9 $$"}, "/nonexistent",
                                          mem_budget::BudgetKind::Jpegtran);
  ASSERT_FALSE(checked);
  // The text ends after the colon because the killed shell wrote nothing to stderr.
  EXPECT_EQ(checked.error(), "sh exited with error: ");

  auto failed = images::run_tool_checked(kSh, {"-c", "printf 'bad \\377 input' >&2; exit 3"},
                                         "/nonexistent", mem_budget::BudgetKind::Djxl);
  ASSERT_FALSE(failed);
  // Octal 377 is the byte FF, which UTF-8 never contains, so it arrives as the replacement
  // character EF BF BD.
  EXPECT_EQ(failed.error(), "sh exited with error: bad \xEF\xBF\xBD input");
}

TEST(ToolProcess, MissingProgramFailsAndReturnsItsPermits) {
  auto& budget = mem_budget::memory_budget();
  const auto before = budget.semaphore->available();
  auto r = images::run_tool("/nonexistent/vortle/cjxl", {"a", "b"}, "/nonexistent",
                            mem_budget::BudgetKind::CjxlJpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to run cjxl: No such file or directory (os error 2)");
  EXPECT_EQ(budget.semaphore->available(), before);
}

TEST(ToolProcess, NulByteInAnArgument) {
  // The explicit length keeps the NUL and the b after it; built as a C string the argument would
  // end at "echo a".
  auto r = qos::spawn_with_qos(kSh, {"-c", std::string("echo a\0b", 8)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nul byte in argument");
  auto t = images::run_tool(kSh, {std::string("x\0", 2)}, "/nonexistent",
                            mem_budget::BudgetKind::Jpegtran);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Failed to run sh: nul byte in argument");
  EXPECT_EQ(qos::num_threads_arg(), "--num_threads=0");
}

}  // namespace
