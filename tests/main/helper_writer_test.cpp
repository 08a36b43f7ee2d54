// The helper daemon acting for user A leaves alone A's file that user B holds open for writing,
// although the worker has A's identity and A cannot see B's processes: the file's hold answers
// for every user, and where no hold can be had the daemon looks at the processes with its own
// identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brimfold/src/openfiles.h"
#include "lib/helper/helper_client.h"
#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "main/daemon/daemon.h"
#include "platform/file_hold.h"
#include "platform/stat.h"
#include "platform/thread_identity.h"
#include "throwaway_user.h"

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;
using lib::Json;

using testing::kNobody;

std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process of user `uid` that holds `path` open for appending and writes `lines` lines
// when told to.
class LateLines {
 public:
  LateLines(const std::string& path, uid_t uid, int lines) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = -1;
      if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      const char c = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      char g = 0;
      if (fd < 0 || ::read(go[0], &g, 1) != 1) ::_exit(1);
      for (int i = 0; i < lines; ++i) {
        const std::string line = "late line " + std::to_string(i) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      }
      ::_exit(::close(fd) == 0 ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 'n';
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ok_ = c == 'y';
  }
  ~LateLines() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  // Lets it write, and answers whether it wrote every line.
  bool write_now() {
    (void)!::write(go_, "g", 1);
    ::close(go_);
    go_ = -1;
    int status = 0;
    const bool done = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ok_ = false;
};

lib::HelperConnection connect_as(uid_t uid, gid_t gid, const std::string& socket) {
  EXPECT_EQ(platform::pthread_setugid_np(uid, gid), 0);
  auto c = lib::connect_helper(socket);
  EXPECT_EQ(platform::pthread_setugid_np(platform::KAUTH_UID_NONE, platform::KAUTH_GID_NONE), 0);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(HelperWriters, AnotherUsersWriterKeepsEveryLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "two users and the daemon's identity switch need root";
  auto a = testing::ThrowawayUser::make();
  if (!a) GTEST_SKIP() << "no throw-away user could be made";

  char tmpl[] = "/var/tmp/vortle-writers-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string socket = dir + "/helper.sock";
  ::setenv(lib::kSocketPathVariable, socket.c_str(), 1);
  DaemonConfig config;
  config.sweep_staging = false;
  char state[] = "/run/vortle-writers-state-XXXXXX";
  ASSERT_NE(::mkdtemp(state), nullptr);
  config.state_dir = std::string(state) + "/state";
  auto d = HelperDaemon::start(config);
  ASSERT_TRUE(d) << d.error();
  std::thread serving([&] { d->serve(); });

  const std::string home = dir + "/home";
  ::mkdir(home.c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), a->uid(), a->gid()), 0);
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "held" : "snapshots");
    platform::set_file_holds_unavailable_for_testing(!holds);
    brimfold::set_eligibility_look(brimfold::EligibilityLook::HoldThenSnapshots);
    const std::string file = home + (holds ? "/held.txt" : "/looked.txt");
    std::string text;
    for (int i = 0; text.size() < 100000; ++i)
      text += "line " + std::to_string(i) + " the quick brown fox\n";
    { std::ofstream(file, std::ios::binary) << text; }
    ASSERT_EQ(::chown(file.c_str(), a->uid(), a->gid()), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= 3600;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, file.c_str(), ts, 0);

    LateLines b(file, kNobody, 100);
    ASSERT_TRUE(b.ok());
    auto c = connect_as(a->uid(), a->gid(), socket);
    auto reply = lib::helper_request(
        c,
        lib::ProcessRequest{1, "compress", file, lib::ProcessRequest::Options{1, false, "default"}}
            .to_json());
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ((*reply)["result"]["action"], "unchanged") << *reply;
    EXPECT_EQ((*reply)["result"]["reason"], "inUse") << *reply;

    ASSERT_TRUE(b.write_now());
    const std::string now = read_text(file);
    int kept = 0;
    for (int i = 0; i < 100; ++i)
      kept += now.find("late line " + std::to_string(i) + "\n") != std::string::npos;
    EXPECT_EQ(kept, 100);
    EXPECT_EQ(now.substr(0, text.size()), text);
  }
  platform::set_file_holds_unavailable_for_testing(false);
  d->stop();
  serving.join();
  ::unsetenv(lib::kSocketPathVariable);
  fs::remove_all(dir);
  fs::remove_all(state);
}

// Where the file cannot be held, the look at every process answers with the daemon's own
// identity: for a caller who cannot open the file at all it must answer nothing, or it tells
// the caller whether someone else has that file open for writing.
TEST(HelperWriters, TheSnapshotsTellNothingOfFilesTheCallerCannotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "two users need root";
  auto a = testing::ThrowawayUser::make();
  if (!a) GTEST_SKIP() << "no throw-away user could be made";
  char tmpl[] = "/var/tmp/vortle-snapshots-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string file = dir + "/private.txt";
  { std::ofstream(file) << "private\n"; }
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  platform::set_file_holds_unavailable_for_testing(true);
  brimfold::set_eligibility_look(brimfold::EligibilityLook::HoldThenSnapshots);
  {
    LateLines b(file, kNobody, 1);
    ASSERT_TRUE(b.ok());
    bool seen_by_caller = true;
    std::thread caller([&] {
      ASSERT_EQ(platform::pthread_setugid_np(a->uid(), a->gid()), 0);
      seen_by_caller = brimfold::is_file_open(file);
      ASSERT_EQ(platform::pthread_setugid_np(platform::KAUTH_UID_NONE, platform::KAUTH_GID_NONE),
                0);
    });
    caller.join();
    EXPECT_FALSE(seen_by_caller);
    EXPECT_TRUE(brimfold::is_file_open(file));  // root may open it, and is told
    ASSERT_TRUE(b.write_now());
  }
  platform::set_file_holds_unavailable_for_testing(false);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vortle::daemon
