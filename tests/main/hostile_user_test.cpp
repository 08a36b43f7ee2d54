// The helper daemon as a service manager starts it (a session of its own, as root), in a private
// mount namespace whose /tmp is a folder of the test, attacked by throw-away users with plain
// file operations and ordinary requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "brimfold/src/staging.h"
#include "lib/helper/helper_client.h"
#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "main/daemon/daemon.h"
#include "main/daemon/staging_record.h"
#include "platform/stat.h"
#include "platform/thread_identity.h"
#include "support/leftover_clone.h"
#include "support/shell_run.h"
#include "throwaway_user.h"

namespace vortle::daemon {
namespace hostile {

namespace fs = std::filesystem;
using lib::Json;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& p, std::size_t size, uid_t owner, gid_t group) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937 rng(3);
  for (std::size_t n = 0; n < size;) {
    const std::string s = "row " + std::to_string(rng() % 1000) + " of the same old text\n";
    out << s;
    n += s.size();
  }
  out.close();
  ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
  // Not changed a moment ago, which the engine leaves alone.
  timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= 3600;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A connection made by a thread with `uid`'s identity; it keeps that identity.
lib::HelperConnection connect_as(uid_t uid, gid_t gid, const std::string& socket) {
  EXPECT_EQ(platform::pthread_setugid_np(uid, gid), 0);
  auto c = lib::connect_helper(socket);
  EXPECT_EQ(platform::pthread_setugid_np(platform::KAUTH_UID_NONE, platform::KAUTH_GID_NONE), 0);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  timeval tv{10, 0};  // a request that hangs fails the test instead of hanging it
  if (c) ::setsockopt(c->read_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::move(*c);
}

Json request(int id, const std::string& mode, const std::string& path) {
  return Json{{"type", "process"}, {"id", id}, {"mode", mode}, {"file", {{"path", path}}}};
}

Json exchange(lib::HelperConnection& c, Json r) {
  auto reply = lib::helper_request(c, std::move(r));
  return reply ? *reply : Json("no reply: " + reply.error().to_string());
}

// Runs `as` (a body of a child) in a process of user `uid`; its exit status.
int as_user(uid_t uid, gid_t gid, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class IsolatedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "throw-away users and a mount namespace need root";
    char tmpl[] = "/run/vortle-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
    state_ = root_ + "/var/vortle";
    socket_ = root_ + "/helper.sock";
    log_ = root_ + "/daemon.log";
    auto a = testing::ThrowawayUser::make();
    ASSERT_TRUE(a) << "useradd failed";
    a_.emplace(std::move(*a));
    home_ = root_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), a_->uid(), a_->gid()), 0);
  }
  void TearDown() override {
    stop();
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // In the child: its standard error to the log, a mount namespace of its own with the test's
  // /tmp, a session of its own, the test's socket. Ends the child when the namespace fails.
  void enter_isolation() {
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(log, 2);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(tmp_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      std::perror("namespace");
      ::_exit(99);
    }
    ::setsid();
    ::unsetenv("TMPDIR");
    ::setenv(lib::kSocketPathVariable, socket_.c_str(), 1);
  }
  // The daemon in a child of its own, isolated as above, serving once the sweeps at start are
  // done (so that a test finds what they left). `prepare` runs in the child just before the
  // start. True once it answers.
  bool start(DaemonConfig config = {}, const std::function<void()>& prepare = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      enter_isolation();
      if (config.state_dir.empty()) config.state_dir = state_;
      // Nothing of the test may go on in this copy of it, whatever the daemon throws.
      try {
        if (prepare) prepare();
        auto d = HelperDaemon::start(config);
        if (!d) {
          std::fputs(d.error().c_str(), stderr);
          std::fflush(stderr);
          ::_exit(1);
        }
        d->wait_for_start_sweeps();
        d->serve();
      } catch (...) {
        ::_exit(97);
      }
      ::_exit(0);
    }
    return wait_served();
  }
  // The program built beside the tests.
  static std::string program_path() {
    return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/vortle").string();
  }
  // The real program's `--daemon` in the same setting, its state folder from the environment.
  bool start_program(const std::string& state) {
    // Opened before /tmp is covered, so that a build tree below /tmp still runs.
    const int exe = ::open(program_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      enter_isolation();
      ::setenv("VORTLE_STATE_DIR", state.c_str(), 1);
      char* const argv[] = {const_cast<char*>("vortle"), const_cast<char*>("--daemon"), nullptr};
      ::fexecve(exe, argv, environ);
      ::_exit(98);
    }
    ::close(exe);
    return wait_served();
  }
  bool wait_served() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (!alive()) return false;
      if (auto fd = lib::connect_socket_path(socket_)) {
        ::close(*fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // `vortle --helper ARGS` as user A; its status and what it printed.
  std::pair<int, std::string> helper_as_a(const std::string& args) {
    const std::string program = program_path();
    const std::string command = "setpriv --reuid=" + std::to_string(a_->uid()) +
                                " --regid=" + std::to_string(a_->gid()) + " --init-groups env " +
                                lib::kSocketPathVariable + "=" + socket_ + " " + program +
                                " --helper " + args + " 2>&1";
    auto r = test_support::run_shell(command);
    return {r.status, std::move(r.output)};
  }
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }
  // How the daemon ended, waiting at most 20 s.
  int exit_status() {
    for (int i = 0; i < 2000 && alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  lib::HelperConnection connect_a() { return connect_as(a_->uid(), a_->gid(), socket_); }
  std::string a_file(const std::string& name) {
    const std::string p = home_ + "/" + name;
    write_file(p, 60000, a_->uid(), a_->gid());
    return p;
  }

  std::string root_, tmp_, state_, socket_, log_, home_;
  std::optional<testing::ThrowawayUser> a_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Whatever a user names, the daemon opens it only as that user, never a terminal, never
// blocking, never through a link at the name or a process link: the daemon outlives the hangup
// of a terminal its user named and keeps serving.
TEST_F(IsolatedDaemon, TerminalsFifosAndLinksAreNeverOpenedForTheCaller) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pty = ::ptsname(master);
  ASSERT_EQ(::chown(pty.c_str(), a_->uid(), a_->gid()), 0);
  const std::string fifo = home_ + "/fifo", link = home_ + "/lnk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), a_->uid(), a_->gid()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/0", link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), a_->uid(), a_->gid()), 0);
  const std::string kept = a_file("kept.txt");
  ASSERT_TRUE(start()) << slurp(log_);

  const std::string fork = platform::kNamedForkSuffix;
  const struct {
    std::string path, reason;
  } cases[] = {
      {pty + fork, "resource forks are not served"},
      {fifo + fork, "resource forks are not served"},
      {pty, "not a regular file"},
      {fifo, "not a regular file"},
      {link, "not a regular file"},
      {home_ + "/lnk/x", "not a regular file"},
      {home_, "not a regular file"},
  };
  auto c = connect_a();
  int id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ++id;
    const Json reply = exchange(c, request(id, "compress", k.path));
    if (k.path == home_ + "/lnk/x") {
      // Through the link the name leads into the process view, or nowhere.
      EXPECT_EQ(reply["errorKind"], "notPermitted") << reply;
      EXPECT_EQ(reply["type"], "error");
      continue;
    }
    EXPECT_EQ(reply, lib::denied_reply(id, "REFUSED: " + k.path + ": " + k.reason));
  }
  // The terminal hangs up: a daemon that had taken it as its own would be sent SIGHUP now, as
  // it is here by hand.
  ::close(master);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  // Answering after the hangup was sent, the daemon has had it delivered and lived on.
  auto again = connect_a();
  const Json done = exchange(again, request(99, "compress", kept));
  EXPECT_EQ(done["result"]["action"], "compressed") << done;
  ASSERT_TRUE(alive()) << slurp(log_);
}

// The program as a service manager starts it: its state folder comes from the environment and
// is refused when unsafe; safe, the ordinary command line is served, and a hangup does not end it.
TEST_F(IsolatedDaemon, TheProgramChecksItsStateFolderAndOutlivesAHangup) {
  if (!fs::exists(program_path())) GTEST_SKIP() << "the program is not built beside the tests";
  EXPECT_FALSE(start_program(tmp_ + "/state"));
  EXPECT_EQ(exit_status(), 1);
  EXPECT_EQ(slurp(log_), "Refusing the helper's state folder " + tmp_ + "/state: " + tmp_ +
                             " can be written by group or others\n");
  ASSERT_TRUE(start_program(state_)) << slurp(log_);
  const std::string file = a_file("cli.txt");
  const auto [status, out] = helper_as_a("compress " + file);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"action\":\"compressed\""), std::string::npos) << out;
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  // A daemon that answers after the hangup was sent has had it delivered: it must still be there.
  const auto [again, refused] = helper_as_a("restore " + tmp_);
  EXPECT_EQ(again, 1);
  EXPECT_NE(refused.find("not a regular file"), std::string::npos) << refused;
  ASSERT_TRUE(alive()) << slurp(log_);
}

// Another user's private file is not opened by root on the caller's behalf, under any name.
TEST_F(IsolatedDaemon, AnotherUsersPrivateFileIsNeverOpened) {
  auto b = testing::ThrowawayUser::make();
  ASSERT_TRUE(b);
  const std::string private_dir = root_ + "/b";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(private_dir.c_str(), b->uid(), b->gid()), 0);
  const std::string secret = private_dir + "/secret";
  write_file(secret, 5000, b->uid(), b->gid());
  ASSERT_TRUE(start()) << slurp(log_);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN), 0);

  auto c = connect_a();
  int id = 0;
  for (const std::string& path :
       {secret + platform::kNamedForkSuffix, secret, private_dir + "/../b/secret"}) {
    SCOPED_TRACE(path);
    const Json reply = exchange(c, request(++id, "compress", path));
    EXPECT_EQ(reply["errorKind"], "notPermitted") << reply;
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file was opened";
  ::close(watch);
}

// Whatever users put in /tmp, the daemon starts, serves, and makes nothing of it that is not
// theirs: names that overflow, a FIFO and a link where root's folder was once kept, a user's
// staging folder that is a link.
TEST_F(IsolatedDaemon, WhatUsersPutInTmpNeverStopsTheStartOrSteersRoot) {
  const uid_t a = a_->uid();
  const std::string decoy = home_ + "/decoy",
                    left = home_ + "/" + std::string(brimfold::kStagedPrefix) + "left";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  ASSERT_EQ(::chown(decoy.c_str(), a, a_->gid()), 0);
  write_file(left, 10, a, a_->gid());
  // Named as the engine names a clone, so that only the folder keeps it from a sweep.
  const std::string left_clone = test_support::name_as_clone(left);
  const std::string fresh = tmp_ + "/" + std::to_string(a) + ".brimfold.fresh";
  const std::string stale = fresh + "/" + std::string(brimfold::kStagedPrefix) + "stale";
  ASSERT_EQ(
      as_user(a, a_->gid(),
              [&] {
                std::ofstream(tmp_ + "/99999999999999999999.brimfold") << "";
                std::ofstream(tmp_ + "/4294967296.brimfold.x") << "";
                return ::mkdir((tmp_ + "/0.brimfold").c_str(), 0700) == 0 &&
                       ::mkfifo((tmp_ + "/0.brimfold/daemon-staged-beside").c_str(), 0600) == 0 &&
                       ::symlink(decoy.c_str(), (tmp_ + "/0.brimfold.x").c_str()) == 0 &&
                       ::symlink(home_.c_str(),
                                 (tmp_ + "/" + std::to_string(a) + ".brimfold").c_str()) == 0 &&
                       ::mkdir(fresh.c_str(), 0700) == 0 && (std::ofstream(stale) << "clone");
              }),
      0);
  const std::string stale_clone = test_support::name_as_clone(stale);
  ASSERT_FALSE(stale_clone.empty());
  DaemonConfig config;
  config.staging_min_age = std::chrono::seconds(0);
  ASSERT_TRUE(start(config)) << slurp(log_);

  auto c = connect_a();
  const std::string file = a_file("f.txt");
  EXPECT_EQ(exchange(c, request(1, "compress", file))["result"]["action"], "compressed");
  // The user's own staging folder was swept with the user's rights; the link was not followed.
  EXPECT_FALSE(fs::exists(stale_clone));
  EXPECT_TRUE(fs::exists(left_clone));
  // Nothing of root's went where the user pointed.
  EXPECT_TRUE(fs::is_fifo(tmp_ + "/0.brimfold/daemon-staged-beside"));
  EXPECT_TRUE(fs::is_empty(decoy));
  // Root's record is in its own state folder, and names the folder beside which the user's
  // file may have staged (/tmp is another mount of the same volume here).
  struct ::stat st;
  ASSERT_EQ(::lstat(state_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0700);
  const std::string record = state_ + "/" + StagingRecord::kFileName;
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0600);
  EXPECT_NE(slurp(record).find(std::string(1, '\0') + home_ + '\0'), std::string::npos);
}

// A state folder that someone other than root could change, or that is reached through a link,
// stops the start with a clear message.
TEST_F(IsolatedDaemon, AnUnsafeStateFolderStopsTheStart) {
  const std::string users = home_ + "/state";  // a folder of the user's
  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string safe = root_ + "/safe";
  ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(safe.c_str(), (root_ + "/via-link").c_str()), 0);
  const struct {
    std::string path, says;
  } cases[] = {
      {users, home_ + " belongs to uid " + std::to_string(a_->uid()) + ", not to uid 0"},
      {open_dir + "/vortle", open_dir + " can be written by group or others"},
      {root_ + "/via-link/vortle", root_ + "/via-link is a link or not a folder"},
      {"var/lib/vortle", "not an absolute path"},
      {tmp_ + "/vortle", tmp_ + " can be written by group or others"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ::truncate(log_.c_str(), 0);
    DaemonConfig config;
    config.state_dir = k.path;
    EXPECT_FALSE(start(config));
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(slurp(log_), "Refusing the helper's state folder " + k.path + ": " + k.says + "\n");
  }
  EXPECT_FALSE(fs::exists(safe + "/vortle"));
}

// Threads that cannot be created at start end the daemon with a message and status 1, as a
// socket that cannot be made does.
TEST_F(IsolatedDaemon, NoThreadsAtStartIsAClearFailure) {
  const auto refuse_threads = [] {
    // clone3 is unknown (so that the C library falls back on clone), and clone for a thread
    // fails as when the system has no room for one.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(98);
  };
  EXPECT_FALSE(start({}, refuse_threads));
  EXPECT_EQ(exit_status(), 1);
  const std::string said = slurp(log_);
  EXPECT_TRUE(said.starts_with("Failed to start the helper's threads: ")) << said;
}

// The same when the system runs out of room for threads part of the way through the start: a
// pids cgroup lets the daemon have only so many tasks.
TEST_F(IsolatedDaemon, RunningOutOfThreadsDuringTheStartIsAClearFailure) {
  const std::string group = "/sys/fs/cgroup/pids/" + fs::path(root_).filename().string();
  if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup to join";
  struct Remove {
    std::string group;
    ~Remove() { ::rmdir(group.c_str()); }
  } remove{group};
  for (int tasks : {2, 3, 5, 8}) {
    SCOPED_TRACE(tasks);
    ::truncate(log_.c_str(), 0);
    { std::ofstream(group + "/pids.max") << tasks; }
    const bool served = start({}, [&] { std::ofstream(group + "/cgroup.procs") << ::getpid(); });
    if (served) {
      stop();
      continue;
    }
    EXPECT_EQ(exit_status(), 1);
    const std::string said = slurp(log_);
    EXPECT_TRUE(said.starts_with("Failed to start the helper's threads: ")) << said;
  }
}

}  // namespace hostile
}  // namespace vortle::daemon
