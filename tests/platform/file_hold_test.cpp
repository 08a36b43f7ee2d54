// Holding a file against writers: what the hold answers for each kind of opener, and what a
// writer that comes while it is held goes through.
#include "platform/file_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/file_holder.h"
#include "test_support.h"

namespace vortle::platform::test {
namespace {

// A file that can't be opened reads as an empty string, because the stream's state isn't checked.
std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed at the end of the statement, so no writing descriptor of this
// process is left to turn a later take() into InUse.
void write_text(const std::string& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using test_support::eventually;
using test_support::Holder;

TEST(FileHold, AnswersForEachKindOfOpener) {
  TempDir dir;
  struct Case {
    // Used both as the trace label and as the file's name, so each case gets a file of its own; it
    // must hold no slash.
    const char* name;
    std::optional<Holder::Mode> how;
    HoldAnswer answer;
  };
  const Case cases[] = {
      {"nobody", std::nullopt, HoldAnswer::Held},
      {"a reader", Holder::Mode::Read, HoldAnswer::Held},
      {"a writer", Holder::Mode::Write, HoldAnswer::InUse},
      {"a shared writable mapping, its descriptor closed", Holder::Mode::SharedWritableMap,
       HoldAnswer::InUse},
      {"a private mapping of a read-only descriptor", Holder::Mode::PrivateMapOfReadOnly,
       HoldAnswer::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir / c.name;
    write_text(p, std::string(8192, 'x'));
    std::optional<Holder> opener;
    if (c.how) {
      opener.emplace(p, *c.how);
      ASSERT_TRUE(opener->ok());
    }
    FileHold h = FileHold::take(p.c_str());
    // held() has to agree with answer() in every case, including those where the hold is refused.
    EXPECT_EQ(h.answer(), c.answer);
    EXPECT_EQ(h.held(), c.answer == HoldAnswer::Held);
    if (h.held()) {
      struct ::stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // The hold must name the same inode and device that a stat of the path finds, so a caller
      // can tell which file it has.
      EXPECT_EQ(h.inode(), st.st_ino);
      EXPECT_EQ(h.device(), static_cast<std::int64_t>(st.st_dev));
      EXPECT_FALSE(h.broken());
    }
  }
}

TEST(FileHold, WhatCannotBeHeldIsUnavailable) {
  TempDir dir;
  const std::string file = dir / "f";
  write_text(file, "data");
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo", "missing", ""}) {
    SCOPED_TRACE(name);
    // The empty name stands for the temporary folder itself, so a directory is tried as well.
    const std::string p = *name ? dir / name : dir.path();
    FileHold h = FileHold::take(p.c_str());
    EXPECT_EQ(h.answer(), HoldAnswer::Unavailable);
    EXPECT_FALSE(h.held());
    EXPECT_FALSE(h.broken());
  }
  set_file_holds_unavailable_for_testing(true);
  EXPECT_EQ(FileHold::take(file.c_str()).answer(), HoldAnswer::Unavailable);
  set_file_holds_unavailable_for_testing(false);
  // The same file can be held once the switch is back, which shows that the refusal above came
  // from the switch. Leaving it on would spoil later tests in this process.
  EXPECT_EQ(FileHold::take(file.c_str()).answer(), HoldAnswer::Held);
}

TEST(FileHold, AnotherUsersFileIsUnavailableWithoutTheRightToLeaseIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  // Folder and file are made readable to others before the fork, so that their own mode bits don't
  // cause the EACCES expected from the child.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string p = dir / "roots";
  write_text(p, "data");
  ::chmod(p.c_str(), 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Exit code 100 keeps a failed switch apart from a wrong answer, which exits with 1.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(100);
    FileHold h = FileHold::take(p.c_str());
    ::_exit(h.answer() == HoldAnswer::Unavailable && h.error() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two pipes keep the processes in step: a byte on go lets the writer try its open, and a byte on
// opened says that the open has returned. The writer's exit code names the step that failed: 3 for
// no go byte, 1 for the open, 2 for the write or close.
TEST(FileHold, AWriterThatComesWhileHeldWaitsForTheReleaseAndLosesNothing) {
  TempDir dir;
  const std::string p = dir / "f";
  write_text(p, "head\n");
  // The writer is started first: a child started while the hold lasts would share it.
  int go[2], opened[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(opened), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(go[1]);
    ::close(opened[0]);
    char g = 0;
    if (::read(go[0], &g, 1) != 1) ::_exit(3);
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);  // blocks while the hold lasts
    if (fd < 0) ::_exit(1);
    (void)!::write(opened[1], "o", 1);
    const bool wrote = ::write(fd, "tail\n", 5) == 5;
    ::_exit(wrote && ::close(fd) == 0 ? 0 : 2);
  }
  ::close(go[0]);
  ::close(opened[1]);
  FileHold h = FileHold::take(p.c_str());
  ASSERT_EQ(h.answer(), HoldAnswer::Held);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  // The break is caused by another process, at a moment this one can't know, so it is polled for.
  ASSERT_TRUE(eventually([&] { return h.broken(); })) << "the writer's open never reached us";
  // Still blocked: its open has not come back.
  pollfd pfd{opened[0], POLLIN, 0};
  // With a timeout of 0, poll only asks whether the byte is there now; 0 means that it isn't.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  EXPECT_EQ(read_text(p), "head\n");
  // A reader is not held up meanwhile.
  const int reader = ::open(p.c_str(), O_RDONLY);
  EXPECT_GE(reader, 0);
  ::close(reader);

  h.release();
  char c = 0;
  // This read waits for the writer. As the parent has closed its own copy of the write end, a
  // writer that dies early gives 0 here and not an endless wait.
  EXPECT_EQ(::read(opened[0], &c, 1), 1);
  ::close(opened[0]);
  int status = 0;
  // The writer sends its byte before it appends, so the file is compared only after its exit.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This process was told of the break and is still here; the writer's bytes are in the file.
  EXPECT_EQ(read_text(p), "head\ntail\n");
  EXPECT_FALSE(h.broken());
  EXPECT_EQ(FileHold::take(p.c_str()).answer(), HoldAnswer::Held);
}

}  // namespace
}  // namespace vortle::platform::test
