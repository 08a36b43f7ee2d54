// The helper daemon in this process, on a socket in a private folder, with clients from this
// same executable (which therefore passes the peer check).
#include "main/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/leftover_clone.h"
#include "support/shell_run.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for the allocator's statistics; its runtime has the function.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "brimfold/src/engine.h"
#include "brimfold/src/fsops.h"
#include "brimfold/src/staging.h"
#include "lib/helper/helper_cli.h"
#include "lib/helper/helper_client.h"
#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "main/daemon/caller_identity.h"
#include "main/daemon/staging_record.h"
#include "main/daemon/state_dir.h"
#include "platform/admin_group.h"
#include "platform/stat.h"
#include "platform/thread_identity.h"
#include "throwaway_user.h"

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;
using lib::Json;

using testing::kNobody;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/var/tmp/vortle-daemon-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/helper.sock";
    ::setenv(lib::kSocketPathVariable, socket_.c_str(), 1);
  }
  void TearDown() override {
    brimfold::set_step_hook_for_testing({});
    set_record_sweep_hook_for_testing({});
    stop();
    ::unsetenv(lib::kSocketPathVariable);
    if (!volume_.empty()) ::umount2(volume_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
    if (!state_.empty()) fs::remove_all(state_);
  }
  std::string state_dir() {
    if (state_.empty()) {
      char tmpl[] = "/run/vortle-state-XXXXXX";
      if (::mkdtemp(tmpl) != nullptr) state_ = tmpl;
    }
    return state_ + "/state";
  }
  // Serves once the sweeps at start are done (unless `sweeps_done` is false), so that a test
  // finds what they left.
  void start(DaemonConfig config = {}, bool sweeps_done = true) {
    served_.store(false);
    config.sweep_staging = false;  // the machine's staging folders belong to other runs
    // Root's state folder of its own, outside the shared /tmp and the world-writable /var/tmp.
    if (config.state_dir.empty() && ::geteuid() == 0) config.state_dir = state_dir();
    auto d = HelperDaemon::start(config);
    ASSERT_TRUE(d) << d.error();
    if (sweeps_done) d->wait_for_start_sweeps();
    daemon_.emplace(std::move(*d));
    serving_ = std::thread([this] {
      daemon_->serve();
      served_.store(true);
    });
  }
  void stop() {
    if (!serving_.joinable()) return;
    daemon_->stop();
    serving_.join();
    daemon_->wait_for_start_sweeps();
  }
  std::string make_file(const std::string& name, std::size_t size = 40000) {
    return make_file_in(dir_, name, size);
  }
  std::string make_file_in(const std::string& folder, const std::string& name,
                           std::size_t size = 40000) {
    const std::string p = folder + "/" + name;
    std::ofstream out(p, std::ios::binary);
    std::mt19937 rng(7);
    std::size_t n = 0;
    for (int line = 0; n < size; ++line) {
      const std::string s = "line " + std::to_string(line) + " value " +
                            std::to_string(rng() % 1000) + " the quick brown fox\n";
      out << s;
      n += s.size();
    }
    out.close();
    timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= 3600;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p;
  }
  static bool flagged(const std::string& p) {
    auto st = platform::lstat(p.c_str());
    return st && (st->st_flags & platform::UF_COMPRESSED) != 0;
  }
  lib::HelperConnection connect() {
    auto c = lib::connect_helper(socket_);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  static Json request(Json id, const std::string& mode, const std::string& path, int level = 1) {
    return lib::ProcessRequest{
        std::move(id), mode, path,
        lib::ProcessRequest::Options{static_cast<std::uint32_t>(level), false, "default"}}
        .to_json();
  }
  static Json exchange(lib::HelperConnection& c, Json r) {
    auto reply = lib::helper_request(c, std::move(r));
    EXPECT_TRUE(reply) << reply.error().to_string();
    return reply ? *reply : Json();
  }
  static Json next_reply(lib::HelperConnection& c) {
    auto line = lib::read_line(c.read_fd(), c.read_buffer());
    EXPECT_TRUE(line && *line);
    return line && *line ? Json::parse(**line) : Json();
  }

  std::string dir_, socket_, state_;
  std::optional<HelperDaemon> daemon_;
  std::thread serving_;
  std::atomic<bool> served_{false};
  std::string volume_;

  // A folder of its own volume when root (a tmpfs), so that the engine stages beside the files
  // and a staging file left behind shows there; else a plain folder.
  std::string own_volume() {
    const std::string v = dir_ + "/vol";
    ::mkdir(v.c_str(), 0755);
    if (::geteuid() == 0 && ::mount("tmpfs", v.c_str(), "tmpfs", 0, "mode=0755,size=64m") == 0)
      volume_ = v;
    return v;
  }
};

// Staging files anywhere under `dir`.
std::vector<std::string> staging_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(brimfold::kStagedPrefix)) out.push_back(e.path());
  }
  return out;
}

// Holds the engine at `step` until `release` answers true (for at most a minute).
class StepBlock {
 public:
  StepBlock(brimfold::EngineStep step, std::function<bool()> release)
      : release_(std::move(release)) {
    brimfold::set_step_hook_for_testing([this, step](brimfold::EngineStep s, const std::string&) {
      if (s != step) return;
      reached_.store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!release_() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  StepBlock(const StepBlock&) = delete;
  StepBlock& operator=(const StepBlock&) = delete;
  ~StepBlock() { brimfold::set_step_hook_for_testing({}); }
  bool wait_reached() const {
    for (int i = 0; i < 6000 && !reached_.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reached_.load();
  }

 private:
  std::function<bool()> release_;
  std::atomic<bool> reached_{false};
};

// Reads on the connection fail after 30 s instead of hanging the test.
void bound_reads(const lib::HelperConnection& c) {
  timeval tv{30, 0};
  ::setsockopt(c.read_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST_F(Daemon, CompressesAndRestores) {
  start();
  const std::string p = make_file("a.txt");
  const std::uint64_t size = fs::file_size(p);
  auto c = connect();
  Json id = Json::parse(R"j({"b":1,"a":[2]})j");
  Json reply = exchange(c, request(id, "compress", p));
  EXPECT_EQ(lib::json_line(reply).substr(0, 24), "{\"id\":{\"a\":[2],\"b\":1},\"r");
  EXPECT_EQ(reply["type"], "result");
  EXPECT_EQ(reply["result"]["action"], "compressed") << reply;
  EXPECT_EQ(reply["result"]["logicalSize"], size);
  EXPECT_TRUE(flagged(p));

  // Again on the same connection: already compressed, sizes equal; then a restore without an id.
  reply = exchange(c, request(7, "compress", p));
  EXPECT_EQ(reply["result"]["reason"], "alreadyCompressed");
  EXPECT_EQ(reply["result"]["compressedSize"], reply["result"]["originalSize"]);
  Json restore = request(nullptr, "restore", p);
  restore.erase("id");
  reply = exchange(c, restore);
  EXPECT_TRUE(reply["id"].is_null());
  EXPECT_EQ(reply["result"]["action"], "restored");
  EXPECT_FALSE(flagged(p));
}

TEST_F(Daemon, MalformedRequestsAndLines) {
  start();
  const std::string p = make_file("b.txt");
  auto c = connect();
  EXPECT_EQ(exchange(c, Json{{"type", "process"}, {"id", 1}}),
            lib::error_reply(1, "Missing file.path in request"));
  EXPECT_EQ(exchange(c, request(2, "Compress", p)), lib::error_reply(2, "Invalid mode: Compress"));
  EXPECT_EQ(exchange(c, request(3, "compress", std::string("/etc\0x", 6))),
            lib::error_reply(3, "Access check failed: Path contains null byte"));
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(exchange(c, request(4, "compress", missing)),
            lib::denied_reply(4, "ACCESS DENIED: UID " + std::to_string(::geteuid()) +
                                     " lacks permission for " + missing));

  // No reply to these; a bad line gets one at once; the connection goes on.
  ASSERT_TRUE(
      lib::send_all(c.write_fd(),
                    "{\"type\":\"Process\",\"id\":5}\n[1,2]\n\"text\"\nnot json\n\n"
                    "{\"type\":\"process\",\"id\":6,\"mode\":\"nope\",\"file\":{\"path\":\"" +
                        p + "\"}}\r\n"));
  for (int i = 0; i < 2; ++i) {
    Json bad = next_reply(c);
    EXPECT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad["type"], "error");
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Invalid JSON: ")) << bad;
  }
  EXPECT_EQ(next_reply(c), lib::error_reply(6, "Invalid mode: nope"));
}

TEST_F(Daemon, CancelIsStickyForTheConnection) {
  start();
  const std::string plain = make_file("plain.txt");
  const std::string packed = make_file("packed.txt");
  {
    auto first = connect();
    ASSERT_EQ(exchange(first, request(1, "compress", packed))["result"]["action"], "compressed");
  }
  auto c = connect();
  ASSERT_TRUE(lib::send_all(c.write_fd(), lib::kCancelLine));
  EXPECT_EQ(exchange(c, request(2, "compress", plain))["result"],
            (Json{{"action", "cancelled"}, {"compressed", false}}));
  EXPECT_FALSE(flagged(plain));
  EXPECT_EQ(exchange(c, request(3, "restore", packed))["result"],
            (Json{{"action", "cancelled"}, {"compressed", false}}));
  EXPECT_TRUE(flagged(packed));
}

TEST_F(Daemon, CancelReachesTheRunningCompressAndWhatFollows) {
  start();
  const std::string first = make_file("first.txt", 400000);
  const std::string second = make_file("second.txt");
  auto c = connect();
  ASSERT_TRUE(lib::send_all(c.write_fd(), lib::json_line(request(1, "compress", first, 9)) +
                                              lib::json_line(request(2, "compress", second)) +
                                              std::string(lib::kCancelLine)));
  const Json r1 = next_reply(c);
  const Json r2 = next_reply(c);
  EXPECT_EQ(r1["id"], 1);
  const std::string a1 = r1["result"]["action"];
  EXPECT_TRUE(a1 == "cancelled" || a1 == "compressed") << r1;
  EXPECT_EQ(r2["result"]["action"], "cancelled");
  EXPECT_FALSE(flagged(second));
}

TEST_F(Daemon, ExitStopsTheAcceptLoopWithoutAReply) {
  start();
  auto c = connect();
  auto reply = lib::helper_request(c, Json{{"type", "exit"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "No response from server");
  serving_.join();
  EXPECT_NE(::access(socket_.c_str(), F_OK), -1) << "the socket file stays";
}

TEST_F(Daemon, PeerRunningAnotherExecutableIsClosedWithoutAWord) {
  DaemonConfig config;
  config.required_executable = "/bin/sh";
  start(config);
  const std::string p = make_file("c.txt");
  auto c = connect();
  auto reply = lib::helper_request(c, request(1, "compress", p));
  EXPECT_FALSE(reply);
  EXPECT_FALSE(flagged(p));
}

TEST_F(Daemon, ServesTheInheritedSocket) {
  auto fd = lib::local_stream_socket();
  ASSERT_TRUE(fd);
  auto addr = lib::unix_address(socket_);
  ASSERT_EQ(::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_EQ(::listen(*fd, 8), 0);
  ::setenv("LISTEN_FD", ("+" + std::to_string(*fd)).c_str(), 1);
  start();
  ::unsetenv("LISTEN_FD");
  const std::string p = make_file("d.txt");
  auto c = connect();
  EXPECT_EQ(exchange(c, request(1, "compress", p))["result"]["action"], "compressed");
}

TEST_F(Daemon, PoolOfARunEndsWithTheExitMessage) {
  start();
  const std::string a = make_file("pa.txt");
  const std::string b = make_file("pb.txt");
  auto pool = lib::HelperPool::create(socket_);
  ASSERT_TRUE(pool);
  auto r = lib::helper_request_task(*pool, request(1, "compress", a));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["action"], "compressed");
  lib::abort_helper_connections((*pool)->cancel_set);
  r = lib::helper_request_task(*pool, request(2, "compress", b));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["action"], "cancelled");
  EXPECT_FALSE(flagged(b));
  lib::close_helper_pool(*pool);
  serving_.join();
}

TEST_F(Daemon, SeveralConnectionsAtOnce) {
  start();
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(make_file("m" + std::to_string(i), 20000));
  std::vector<std::thread> clients;
  std::vector<std::string> actions(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    clients.emplace_back([&, i] {
      auto r = lib::daemon_request("compress", files[i]);
      actions[i] = r && r->is_object() ? (*r)["action"].get<std::string>() : "failed";
    });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(actions[i], "compressed") << files[i];
}

// A client thread that connects as user `uid`; the connection keeps that identity.
lib::HelperConnection connect_as(uid_t uid, const std::string& socket) {
  EXPECT_EQ(platform::pthread_setugid_np(uid, uid), 0);
  auto c = lib::connect_helper(socket);
  EXPECT_EQ(platform::pthread_setugid_np(platform::KAUTH_UID_NONE, platform::KAUTH_GID_NONE), 0);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST_F(Daemon, CallerRightsDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  start();
  // Root's file, readable by everyone: not for another user to rewrite.
  const std::string roots = make_file("roots.txt");
  ::chmod(roots.c_str(), 0644);
  // A user's own file in the user's own folder: compressed as that user.
  const std::string home = dir_ + "/home";
  ::mkdir(home.c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string own = make_file("own.txt");
  const std::string moved = home + "/own.txt";
  fs::rename(own, moved);
  ASSERT_EQ(::chown(moved.c_str(), kNobody, kNobody), 0);

  auto c = connect_as(kNobody, socket_);
  EXPECT_EQ(exchange(c, request(1, "compress", roots)),
            lib::denied_reply(1, "ACCESS DENIED: UID 65534 lacks permission for " + roots));
  EXPECT_FALSE(flagged(roots));
  const Json reply = exchange(c, request(2, "compress", moved));
  EXPECT_EQ(reply["result"]["action"], "compressed") << reply;
  auto st = platform::lstat(moved.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_uid, kNobody);
  EXPECT_TRUE(flagged(moved));
}

TEST_F(Daemon, AdministratorsGetTheStrictPathPolicy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator policy needs root";
  DaemonConfig config;
  config.policy.admin_gid = 0;  // the test's caller (root) counts as an administrator
  start(config);
  const std::string sys = dir_ + "/System";
  ::mkdir(sys.c_str(), 0755);
  ::chmod(sys.c_str(), 0755);
  const std::string others = dir_ + "/other";
  ::mkdir(others.c_str(), 0755);
  ASSERT_EQ(::chown(others.c_str(), 12345, 12345), 0);
  std::string in_sys = make_file("s.txt");
  fs::rename(in_sys, sys + "/s.txt");
  in_sys = sys + "/s.txt";
  std::string in_other = make_file("o.txt");
  fs::rename(in_other, others + "/o.txt");
  in_other = others + "/o.txt";
  for (const auto& p : {in_sys, in_other}) ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0);
  fs::create_directory_symlink(sys, dir_ + "/Link");

  auto c = connect();
  const std::string dotted = dir_ + "/System/./s.txt";
  EXPECT_EQ(
      exchange(c, request(1, "compress", dir_ + "/Link/s.txt")),
      lib::denied_reply(1, "REFUSED: " + dir_ +
                               "/Link/s.txt: the path goes through a symlink or is not canonical"));
  EXPECT_EQ(exchange(c, request(2, "compress", in_other)),
            lib::denied_reply(2, "REFUSED: " + in_other +
                                     ": its folder can be written by someone other than root"));
  EXPECT_EQ(exchange(c, request(3, "compress", dotted))["result"]["action"], "compressed");
  EXPECT_TRUE(flagged(in_sys));
  EXPECT_FALSE(flagged(in_other));
}

// An administrator swaps a folder on the path with a link to a root-only folder after the strict
// test let the path through: root must go on with the folder it checked, up to and including the
// swap and the swap back.
TEST_F(Daemon, AdministratorSwappingAFolderOnThePathReachesNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator policy needs root";
  DaemonConfig config;
  config.policy.admin_gid = 0;  // the test's caller (root) counts as an administrator
  start(config);
  const std::string sys = dir_ + "/System", secret = dir_ + "/secret", swap = dir_ + "/swap";
  ::mkdir(sys.c_str(), 0755);
  ::chmod(sys.c_str(), 0755);
  ::mkdir(secret.c_str(), 0700);
  ASSERT_EQ(::symlink(secret.c_str(), swap.c_str()), 0);
  for (const std::string& d : {sys, secret}) {
    const std::string f = make_file("f" + std::to_string(d.size()));
    fs::rename(f, d + "/s.txt");
    ASSERT_EQ(::chown((d + "/s.txt").c_str(), 12345, 12345), 0);
  }
  const auto secret_before = platform::lstat((secret + "/s.txt").c_str());
  const auto checked = platform::lstat((sys + "/s.txt").c_str());
  ASSERT_TRUE(secret_before && checked);

  // For each mode: at the first swap of the operation, the checked folder is exchanged with the
  // link; every swap must still reach the checked file.
  for (const char* mode : {"compress", "restore"}) {
    SCOPED_TRACE(mode);
    std::vector<std::uint64_t> reached;
    bool swapped = false;
    brimfold::set_swap_hook_for_testing([&](const std::string&, const std::string& b) {
      if (!swapped) {
        swapped = true;
        ::renameat2(AT_FDCWD, sys.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      }
      struct ::stat st;
      reached.push_back(::lstat(b.c_str(), &st) == 0 ? st.st_ino : 0);
      return 0;
    });
    auto c = connect();
    const Json reply = exchange(c, request(1, mode, sys + "/s.txt"));
    brimfold::set_swap_hook_for_testing({});
    ASSERT_TRUE(swapped) << reply;
    EXPECT_EQ(reply["type"], "result") << reply;
    for (std::uint64_t ino : reached) EXPECT_NE(ino, secret_before->st_ino);
    // Put the folders back as they were named for the next round.
    ASSERT_EQ(::renameat2(AT_FDCWD, sys.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    const auto secret_now = platform::lstat((secret + "/s.txt").c_str());
    ASSERT_TRUE(secret_now);
    EXPECT_EQ(secret_now->st_ino, secret_before->st_ino);
    EXPECT_EQ(secret_now->st_ctimespec.tv_sec, secret_before->st_ctimespec.tv_sec);
    EXPECT_EQ(secret_now->st_ctimespec.tv_nsec, secret_before->st_ctimespec.tv_nsec);
    EXPECT_FALSE(flagged(secret + "/s.txt"));
    EXPECT_EQ(flagged(sys + "/s.txt"), std::string(mode) == "compress");
  }
}

// The effective user id of every thread of this process, from /proc/self/task/*/status.
std::vector<uid_t> thread_euids() {
  std::vector<uid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string key;
    while (in >> key) {
      if (key == "Uid:") {
        uid_t real = 0, effective = 0;
        in >> real >> effective;
        out.push_back(effective);
        break;
      }
      std::getline(in, key);
    }
  }
  return out;
}

TEST_F(Daemon, PoolThreadsKeepTheDaemonsIdentityAfterAnotherUsersRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
  start();
  const std::string home = dir_ + "/home";
  ::mkdir(home.c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  // Large enough for its chunks to be encoded in parallel on the pool.
  const std::string own = make_file("big.txt", 4 << 20);
  const std::string moved = home + "/big.txt";
  fs::rename(own, moved);
  ASSERT_EQ(::chown(moved.c_str(), kNobody, kNobody), 0);

  auto c = connect_as(kNobody, socket_);
  EXPECT_EQ(exchange(c, request(1, "compress", moved, 9))["result"]["action"], "compressed");
  // Nothing serves a caller now: every thread is the daemon's own again.
  for (uid_t euid : thread_euids()) EXPECT_EQ(euid, 0u);
}

// An exit message from one connection while another one's compress runs: the daemon ends only
// after that compress has ended, by finishing within the drain time or by being cancelled after
// it; a request still queued behind it does not start; no staging file is left.
TEST_F(Daemon, ExitLetsOtherConnectionsRequestsEndFirst) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds drain;
    brimfold::EngineStep step;  // where the running compress is held
    const char* action;
  } cases[] = {
      {"finishes within the drain time", 60s, brimfold::EngineStep::BeforeOpenCheck, "compressed"},
      {"cancelled after the drain time", 0ms, brimfold::EngineStep::BeforeOpen, "cancelled"},
  };
  const std::string vol = own_volume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonConfig config;
    config.limits.drain_timeout = c.drain;
    config.limits.cancel_timeout = 200ms;
    start(config);
    const std::string running = make_file_in(vol, "running.txt", 1 << 20);
    const std::string queued = make_file_in(vol, "queued.txt");
    std::atomic<bool> released{false};
    // A held compress that is to be cancelled goes on only once the daemon has given up on it.
    StepBlock block(c.step, [&] { return c.drain == 0ms ? served_.load() : released.load(); });
    auto busy = connect();
    bound_reads(busy);
    ASSERT_TRUE(lib::send_all(busy.write_fd(), lib::json_line(request(1, "compress", running)) +
                                                   lib::json_line(request(2, "compress", queued))));
    ASSERT_TRUE(block.wait_reached());
    {
      auto other = connect();
      auto reply = lib::helper_request(other, Json{{"type", "exit"}});
      EXPECT_FALSE(reply);
    }
    if (c.drain > 0ms) {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(served_.load()) << "the daemon ended while a request was running";
      released.store(true);
    }
    const Json r1 = next_reply(busy);
    const Json r2 = next_reply(busy);
    serving_.join();
    EXPECT_EQ(r1["id"], 1);
    EXPECT_EQ(r1["result"]["action"], c.action) << r1;
    EXPECT_EQ(r2["result"]["action"], "cancelled") << r2;
    EXPECT_EQ(flagged(running), std::string(c.action) == "compressed");
    EXPECT_FALSE(flagged(queued));
    EXPECT_EQ(staging_files(vol), std::vector<std::string>{});
    fs::remove(running);
    fs::remove(queued);
  }
}

// The answer of the daemon to an empty line: a bad-line reply from an admitted connection, the
// refusal from one over a cap.
std::string answer_to_empty_line(lib::HelperConnection& c) {
  bound_reads(c);
  (void)lib::send_all(c.write_fd(), "\n");  // a refused connection may be closed already
  auto line = lib::read_line(c.read_fd(), c.read_buffer());
  if (!line || !*line) return "(no answer)";
  const Json reply = Json::parse(**line);
  const std::string text = reply.value("error", "");
  return text.starts_with("Invalid JSON") ? "admitted" : text;
}

TEST_F(Daemon, ConnectionsAreCappedPerUserAndInTotal) {
  DaemonConfig config;
  config.limits.per_user = 2;
  config.limits.total = 3;
  config.limits.kept_for_root = 0;
  config.limits.kept_for_newcomers = 0;
  start(config);
  const std::string me = std::to_string(::geteuid());
  std::optional<lib::HelperConnection> first = connect();
  auto second = connect();
  auto third = connect();
  EXPECT_EQ(answer_to_empty_line(*first), "admitted");
  EXPECT_EQ(answer_to_empty_line(second), "admitted");
  EXPECT_EQ(answer_to_empty_line(third),
            "Too many connections to the helper for UID " + me + " (at most 2 at once)");

  // A closed connection gives its place back (once the daemon has seen it go).
  first.reset();
  std::string again;
  std::optional<lib::HelperConnection> replacement;
  for (int i = 0; i < 200 && again != "admitted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    replacement.emplace(connect());
    again = answer_to_empty_line(*replacement);
  }
  EXPECT_EQ(again, "admitted");

  if (::geteuid() != 0) GTEST_SKIP() << "a second user's connections need root";
  auto other = testing::ThrowawayUser::make();
  ASSERT_TRUE(other) << "useradd failed";
  auto theirs = connect_as(other->uid(), socket_);
  EXPECT_EQ(answer_to_empty_line(theirs), "admitted");
  auto over = connect_as(other->uid(), socket_);
  EXPECT_EQ(answer_to_empty_line(over), "Too many connections to the helper (at most 3 at once)");
}

// A connection that sends no complete line for the idle time is closed; one whose request runs
// longer than that is not.
TEST_F(Daemon, IdleConnectionsAreClosed) {
  using namespace std::chrono_literals;
  DaemonConfig config;
  // Long enough that a loaded machine rarely stalls the test past it between connecting and
  // sending; the busy request below runs well beyond it.
  config.limits.idle_timeout = 1000ms;
  start(config);
  auto silent = connect();
  auto partial = connect();
  ASSERT_TRUE(lib::send_all(partial.write_fd(), "{\"type\":"));
  for (auto* c : {&silent, &partial}) {
    bound_reads(*c);
    auto line = lib::read_line(c->read_fd(), c->read_buffer());
    // A loaded machine may stall this test past the limit between connecting and sending: the
    // daemon then closes with the partial bytes unread, which the client sees as a reset. Both
    // are the idle close; what must never come is a reply.
    if (!line && line.error().fault == lib::LineFault::Os && line.error().os_error == ECONNRESET) {
      continue;
    }
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_FALSE(*line) << "closed without a reply";
  }

  const std::string p = make_file("slow.txt");
  StepBlock block(brimfold::EngineStep::BeforeOpen, [start = std::chrono::steady_clock::now()] {
    return std::chrono::steady_clock::now() - start > 2500ms;
  });
  auto busy = connect();
  bound_reads(busy);
  EXPECT_EQ(exchange(busy, request(1, "compress", p))["result"]["action"], "compressed");
  auto after = lib::read_line(busy.read_fd(), busy.read_buffer());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(*after) << "closed once idle again";
}

// A reply far larger than the socket's buffer goes out in many sends while the connection's
// reader answers bad lines: every line the client reads is still one whole reply.
TEST_F(Daemon, ReaderAndWorkerRepliesStayWholeLines) {
  start();
  auto c = connect();
  bound_reads(c);
  // Refusals that name a long path: the largest replies a request within the bounds gets.
  constexpr int kLarge = 12, kBad = 40;
  const std::string big = dir_ + "/" + std::string(60000, 'i');
  std::thread writer([&] {
    for (int k = 0; k < kLarge; ++k) {
      (void)lib::send_all(c.write_fd(),
                          lib::json_line(request(k, "compress", big + std::to_string(k))));
      for (int j = 0; j < kBad; ++j) (void)lib::send_all(c.write_fd(), "not json\n");
    }
  });
  // Not read at first, so that both writers wait for room in the socket at the same time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int large = 0, bad = 0, broken = 0;
  for (int i = 0; i < kLarge * (kBad + 1); ++i) {
    auto line = lib::read_line(c.read_fd(), c.read_buffer());
    if (!line || !*line) {
      ADD_FAILURE() << "the connection ended early";
      break;
    }
    auto value = lib::parse_json_text(**line);
    if (!value) {
      ++broken;
      continue;
    }
    if (value->contains("id")) {
      ++large;
      EXPECT_TRUE((*value)["error"].get<std::string>().starts_with("ACCESS DENIED")) << **line;
    } else {
      ++bad;
    }
  }
  writer.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(large, kLarge);
  EXPECT_EQ(bad, kLarge * kBad);
}

// Four users fill what the total leaves them; root and a user holding no connection still get in.
TEST_F(Daemon, TheTotalCapKeepsRoomForRootAndForNewcomers) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users' connections need root";
  DaemonConfig config;
  config.limits.total = 6;
  config.limits.per_user = 2;
  config.limits.kept_for_root = 1;
  config.limits.kept_for_newcomers = 1;
  start(config);
  std::vector<testing::ThrowawayUser> users;
  for (int i = 0; i < 4; ++i) {
    auto u = testing::ThrowawayUser::make();
    ASSERT_TRUE(u) << "useradd failed";
    users.push_back(std::move(*u));
  }
  const uid_t a = users[0].uid(), b = users[1].uid(), c = users[2].uid(), d = users[3].uid();
  const std::string shared = "Too many connections to the helper (at most 4 at once)";
  struct Case {
    uid_t uid;
    std::string answer;
  } cases[] = {
      {a, "admitted"},
      {a, "admitted"},
      {b, "admitted"},
      {b, "admitted"},
      {c, "admitted"},  // holds none: one of the newcomers' places
      {c, shared},
      {d, "Too many connections to the helper (at most 5 at once)"},
      {0, "admitted"},  // root's place
      {0, "Too many connections to the helper (at most 6 at once)"},
  };
  std::vector<lib::HelperConnection> held;
  for (const Case& k : cases) {
    SCOPED_TRACE("uid " + std::to_string(k.uid) + " after " + std::to_string(held.size()));
    held.push_back(k.uid == 0 ? connect() : connect_as(k.uid, socket_));
    EXPECT_EQ(answer_to_empty_line(held.back()), k.answer);
  }
}

// An exit message from anyone but root or the daemon's own user closes that connection alone.
TEST_F(Daemon, OnlyRootOrTheDaemonsOwnUserMayStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root";
  start();
  auto other = testing::ThrowawayUser::make();
  ASSERT_TRUE(other) << "useradd failed";
  struct Case {
    bool root;
    bool stops;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.root ? "root" : "another user");
    {
      auto c = k.root ? connect() : connect_as(other->uid(), socket_);
      bound_reads(c);
      auto reply = lib::helper_request(c, Json{{"type", "exit"}});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().to_string(), "No response from server");
    }
    if (k.stops) {
      serving_.join();
      EXPECT_TRUE(served_.load());
    } else {
      auto c = connect();
      bound_reads(c);
      EXPECT_EQ(answer_to_empty_line(c), "admitted");
      EXPECT_FALSE(served_.load());
    }
  }
}

// Whatever the descriptor, a path into /proc gets the same refusal: nothing tells which the
// daemon holds.
TEST_F(Daemon, PathsIntoTheProcessViewAreRefused) {
  start();
  const std::string p = make_file("plain.txt");
  ASSERT_EQ(::symlink("/proc/self/fd", (dir_ + "/fds").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (dir_ + "/me").c_str()), 0);
  const std::string paths[] = {
      "/proc/self/fd/0",         "/proc/self/fd/987654", dir_ + "/fds/0",
      dir_ + "/fds/987654",      "/proc/self/root" + p,  dir_ + "/me/root" + p,
      "/proc/../proc/self/fd/1",
  };
  auto c = connect();
  int id = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ++id;
    EXPECT_EQ(exchange(c, request(id, "compress", path)),
              lib::denied_reply(id, "REFUSED: " + path + ": paths under /proc are not served"));
  }
  EXPECT_FALSE(flagged(p));
  EXPECT_EQ(exchange(c, request(99, "compress", p))["result"]["action"], "compressed");
}

// The administrators are the members of the group the setting names: a member gets another
// user's file in a folder only root can change compressed as root, anyone else only with their
// own rights.
TEST_F(Daemon, AdministratorsAreTheMembersOfTheGroupTheSettingNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator policy needs root";
  auto group = testing::ThrowawayGroup::make();
  ASSERT_TRUE(group) << "groupadd failed";
  auto admin = testing::ThrowawayUser::make(group->name());
  auto plain = testing::ThrowawayUser::make();
  ASSERT_TRUE(admin && plain) << "useradd failed";
  ::setenv(platform::kAdminGroupVariable, group->name().c_str(), 1);
  start();
  ::unsetenv(platform::kAdminGroupVariable);
  const std::string sys = dir_ + "/System";
  ::mkdir(sys.c_str(), 0755);
  ::chmod(sys.c_str(), 0755);
  struct Case {
    const testing::ThrowawayUser* user;
    bool served_as_root;
  } cases[] = {{&*admin, true}, {&*plain, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user->name());
    const std::string f = sys + "/" + k.user->name() + ".txt";
    fs::rename(make_file(k.user->name()), f);
    ASSERT_EQ(::chown(f.c_str(), 12345, 12345), 0);
    ::chmod(f.c_str(), 0644);
    auto c = connect_as(k.user->uid(), socket_);
    const Json reply = exchange(c, request(1, "compress", f));
    if (k.served_as_root) {
      EXPECT_EQ(reply["result"]["action"], "compressed") << reply;
    } else {
      EXPECT_EQ(reply, lib::denied_reply(1, "ACCESS DENIED: UID " + std::to_string(k.user->uid()) +
                                                " lacks permission for " + f));
    }
    EXPECT_EQ(flagged(f), k.served_as_root);
  }
}

// Off /tmp's volume the engine stages beside the files: what a killed operation left there is
// swept at the next start, in a folder only root can change whoever owns the clone, and in a
// caller's folder with the caller's rights.
TEST_F(Daemon, StagingLeftBesideFilesIsSweptAtTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  const std::string vol = own_volume();
  if (volume_.empty()) GTEST_SKIP() << "no volume of its own";
  auto user = testing::ThrowawayUser::make();
  ASSERT_TRUE(user) << "useradd failed";
  const std::string home = vol + "/home";
  ::mkdir(home.c_str(), 0755);
  // The group a connection from connect_as() has: the clone must get it back.
  ASSERT_EQ(::chown(home.c_str(), user->uid(), user->uid()), 0);
  const std::string roots = make_file_in(vol, "roots.txt");
  const std::string theirs = make_file_in(home, "theirs.txt");
  ASSERT_EQ(::chown(theirs.c_str(), user->uid(), user->uid()), 0);
  start();
  {
    auto c = connect();
    EXPECT_EQ(exchange(c, request(1, "compress", roots))["result"]["action"], "compressed");
    auto u = connect_as(user->uid(), socket_);
    EXPECT_EQ(exchange(u, request(2, "compress", theirs))["result"]["action"], "compressed");
  }
  stop();
  // What operations killed after staging would have left: a clone keeps its original's owner.
  struct Left {
    std::string path;
    uid_t owner;
  } left[] = {{vol + "/" + std::string(brimfold::kStagedPrefix) + "a", 12345},
              {home + "/" + std::string(brimfold::kStagedPrefix) + "b", user->uid()}};
  for (const Left& l : left) {
    std::ofstream(l.path) << "clone";
    const std::string clone = test_support::name_as_clone(l.path);
    ASSERT_EQ(::chown(clone.c_str(), l.owner, l.owner), 0);
  }
  DaemonConfig next;
  next.staging_min_age = std::chrono::seconds(0);
  start(next);
  EXPECT_EQ(staging_files(vol), std::vector<std::string>{});
}

// This process's memory in use: its resident size, or under the address sanitizer the heap in
// use (its quarantine keeps freed blocks resident).
std::size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      std::size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, key);
  }
  return 0;
#endif
}

// A client that sends requests of about 1 MB each and never reads a reply: the daemon stops
// reading it once a little is queued, and its memory stays near its idle size.
TEST_F(Daemon, AClientThatNeverReadsIsHeldBackByTheSocket) {
  constexpr std::size_t kLimit = 100u << 20;
  start();
  auto c = connect();
  // Once the daemon is up and has served one request, so that its threads and pools exist.
  ASSERT_EQ(exchange(c, request(0, "compress", dir_ + "/missing"))["type"], "error");
  const std::size_t idle = memory_in_use();
  const std::string line =
      lib::json_line(request(std::string(1'000'000, 'i'), "compress", dir_ + "/missing"));
  const int fd = c.write_fd();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  std::size_t peak = idle;
  bool held_back = false;
  int sent = 0;
  for (; sent < 1500 && !held_back && peak - idle < kLimit; ++sent) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << errno;
      pollfd p{fd, POLLOUT, 0};
      // A daemon that reads makes room within moments; one that holds the client back never.
      if (::poll(&p, 1, 3000) == 0) {
        held_back = true;
        break;
      }
    }
    peak = std::max(peak, memory_in_use());
  }
  peak = std::max(peak, memory_in_use());
  EXPECT_TRUE(held_back) << "all " << sent << " requests were taken";
  EXPECT_LT(peak - idle, kLimit) << "after " << sent << " requests";
}

// A line over the limit is answered with a reason before the connection ends.
TEST_F(Daemon, AnOverlongLineIsAnsweredThenTheConnectionEnds) {
  start();
  auto c = connect();
  bound_reads(c);
  ASSERT_TRUE(lib::send_all(c.write_fd(), std::string(lib::kLineLimit + 1, 'x')));
  EXPECT_EQ(next_reply(c),
            (Json{{"error", "Request line longer than 1048576 bytes; the connection is closed"},
                  {"type", "error"}}));
  auto after = lib::read_line(c.read_fd(), c.read_buffer());
  EXPECT_TRUE(!after || !*after) << "the connection ended";
}

// What a request may hold is bounded by its parsed form, not its text: a line of a million empty
// objects, too many bytes of strings or an id too long to echo are answered at once, without
// the request, its id or its text coming back, and the connection goes on.
TEST_F(Daemon, RequestsAreBoundedByWhatTheyHold) {
  start();
  auto c = connect();
  bound_reads(c);
  std::string objects = "{\"type\":\"process\",\"id\":[{}";
  while (objects.size() < lib::kLineLimit - 100) objects += ",{}";
  objects += "]}\n";
  const std::string p = make_file("bounded.txt");
  const struct {
    std::string line;
    Json reply;
  } cases[] = {
      {objects, Json{{"error", "Request too large: more than 1024 values"}, {"type", "error"}}},
      {lib::json_line(request(1, "compress", dir_ + "/" + std::string(70000, 'p'))),
       Json{{"error", "Request too large: more than 65536 bytes of strings"}, {"type", "error"}}},
      {lib::json_line(request(std::string(2000, 'i'), "compress", p)),
       lib::error_reply(nullptr, "Request id longer than 1024 bytes")},
      {lib::json_line(request(Json::array({1, 2, 3}), "compress", p + "-missing")),
       lib::denied_reply(Json::array({1, 2, 3}), "ACCESS DENIED: UID " +
                                                     std::to_string(::geteuid()) +
                                                     " lacks permission for " + p + "-missing")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply.dump());
    ASSERT_TRUE(lib::send_all(c.write_fd(), k.line));
    EXPECT_EQ(next_reply(c), k.reply);
  }
  EXPECT_EQ(exchange(c, request(9, "compress", p))["result"]["action"], "compressed");
  EXPECT_FALSE(flagged(p + "-missing"));
}

// A client that takes a little of its replies now and then, never waiting long enough for the
// idle time, still loses its connection once a reply has taken longer than the reply time.
TEST_F(Daemon, AReplyTakenTooSlowlyEndsTheConnection) {
  DaemonConfig config;
  config.limits.reply_timeout = std::chrono::milliseconds(200);
  start(config);
  auto c = connect();
  bound_reads(c);
  constexpr int kReplies = 12;
  const std::string big = dir_ + "/" + std::string(60000, 's');
  std::size_t taken = 0;
  bool ended = false;
  // The daemon may end the connection while the requests still go out: the replies to the first
  // ones are not being taken either.
  for (int k = 0; k < kReplies && !ended; ++k)
    ended = !lib::send_all(c.write_fd(), lib::json_line(request(k, "restore", big)));
  // Nothing is taken until the replies fill the socket (however slowly a loaded machine makes
  // them), and for a second after: a reply then waits longer than its time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  while (!ended && std::chrono::steady_clock::now() < until &&
         (::ioctl(c.read_fd(), FIONREAD, &queued) != 0 || queued < 100000))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ended) std::this_thread::sleep_for(std::chrono::seconds(1));
  while (!ended) {
    char buf[65536];
    const ssize_t n = ::recv(c.read_fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    taken += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(taken, kReplies * big.size()) << "every reply was sent";
}

// The reader's own replies follow the reply rule: a client that sends a flood of bad lines and
// reads none of the answers loses its connection once one answer has waited past the reply time.
// Before that, a bad line's answer is small however long the token it stopped at.
TEST_F(Daemon, BadLinesOfAClientThatNeverReadsEndTheConnection) {
  DaemonConfig config;
  config.limits.reply_timeout = std::chrono::milliseconds(200);
  start(config);
  auto c = connect();
  bound_reads(c);
  ASSERT_TRUE(lib::send_all(c.write_fd(), "[" + std::string(1'000'000, '9') + "]\n"));
  auto answer = lib::read_line(c.read_fd(), c.read_buffer());
  ASSERT_TRUE(answer && *answer);
  EXPECT_LT((*answer)->size(), 300u) << **answer;
  EXPECT_TRUE(Json::parse(**answer)["error"].get<std::string>().starts_with(
      "Invalid JSON: [json.exception.out_of_range.406] number overflow at line 1, column"))
      << **answer;

  // Twenty thousand answers fill the socket many times over; at the reply time each, answering
  // them one after the other would take more than an hour.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "x\n";
  const bool sent = lib::send_all(c.write_fd(), lines).has_value();
  // Ended by the daemon: the socket reports the hang-up without a byte of it being read.
  pollfd p{c.read_fd(), POLLRDHUP, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((p.revents & (POLLHUP | POLLRDHUP)) == 0 && std::chrono::steady_clock::now() < until)
    (void)::poll(&p, 1, 1000);
  EXPECT_NE(p.revents & (POLLHUP | POLLRDHUP), 0) << "still open (all lines sent: " << sent << ")";
}

// The sweep at start works on the folders that were noted, reached without a link: a recorded
// folder whose path now leads through a link elsewhere is left alone, and so is what is there.
TEST_F(Daemon, TheSweepAtStartFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's sweep needs root";
  const std::string vol = own_volume();
  if (volume_.empty()) GTEST_SKIP() << "no volume of its own";
  const std::string noted = vol + "/a/b";
  fs::create_directories(noted);
  const std::string f = make_file_in(noted, "f.txt");
  start();
  {
    auto c = connect();
    EXPECT_EQ(exchange(c, request(1, "compress", f))["result"]["action"], "compressed");
  }
  stop();
  // The recorded path now goes through a link to another root-only folder with a stale clone.
  fs::rename(vol + "/a", vol + "/a.moved");
  fs::create_directories(vol + "/w/b");
  std::ofstream(vol + "/w/b/" + std::string(brimfold::kStagedPrefix) + "x") << "clone";
  const std::string other =
      test_support::name_as_clone(vol + "/w/b/" + std::string(brimfold::kStagedPrefix) + "x");
  ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
  fs::create_directory_symlink(vol + "/w", vol + "/a");
  DaemonConfig next;
  next.staging_min_age = std::chrono::seconds(0);
  start(next);
  EXPECT_TRUE(fs::exists(other));
}

// The sweep of the record at start does not stand between the start and the listener: while it
// is held on a recorded folder the daemon answers, and the folder it notes meanwhile stays in the
// record the sweep writes.
TEST_F(Daemon, AnswersWhileTheRecordIsSwept) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's state folder needs root";
  const std::string vol = own_volume();
  if (volume_.empty()) GTEST_SKIP() << "no volume of its own";
  const std::string held = vol + "/held", other = vol + "/other";
  for (const std::string& d : {held, other}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  {
    // The record an earlier start left.
    auto state = open_state_dir(state_dir());
    ASSERT_TRUE(state) << state.error();
    StagingRecord record(*state);
    const int fd = ::open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    record.note(0, fd);
    ::close(fd);
  }
  // Shared with the sweep, which may outlive this test's body when the test fails.
  struct Gate {
    std::mutex m;
    std::condition_variable changed;
    bool reached = false, released = false, held_until_released = false;
  };
  const auto gate = std::make_shared<Gate>();
  set_record_sweep_hook_for_testing([gate, held](const std::string& folder) {
    if (folder != held) return;
    std::unique_lock lock(gate->m);
    gate->reached = true;
    gate->changed.notify_all();
    // Bounded, so that a start that waited for its sweep fails here instead of hanging.
    gate->held_until_released =
        gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->released; });
  });
  start({}, false);
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->reached; }));
  }
  const std::string f = make_file_in(other, "f.txt");
  {
    auto c = connect();
    EXPECT_EQ(exchange(c, request(1, "compress", f))["result"]["action"], "compressed");
  }
  {
    std::lock_guard lock(gate->m);
    gate->released = true;
  }
  gate->changed.notify_all();
  daemon_->wait_for_start_sweeps();
  {
    std::lock_guard lock(gate->m);
    EXPECT_TRUE(gate->held_until_released) << "the start waited for the sweep";
  }
  std::ifstream in(state_dir() + "/" + StagingRecord::kFileName, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find('\0' + held + '\0'), std::string::npos);
  EXPECT_NE(text.find('\0' + other + '\0'), std::string::npos) << "noted while it swept";
}

// A request that cannot progress does not hold its connection for ever: a worker waiting in an
// open of a FIFO (held there by a step hook) is woken when its client goes, and a reply its
// client never reads ends the connection after the reply time. Either way the connection's place
// comes back.
TEST_F(Daemon, AConnectionWhoseRequestCannotProgressIsStillClosed) {
  using namespace std::chrono_literals;
  DaemonConfig config;
  config.limits.per_user = 1;
  config.limits.idle_timeout = 1000ms;
  config.limits.reply_timeout = 1000ms;
  start(config);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A connection once the daemon admits one again (within half a minute).
  auto admitted = [&]() -> std::optional<lib::HelperConnection> {
    for (int i = 0; i < 600; ++i) {
      auto c = connect();
      if (answer_to_empty_line(c) == "admitted") return c;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  auto place_comes_back = [&] { return admitted().has_value(); };

  {
    SCOPED_TRACE("a worker waiting in the open of a FIFO");
    std::atomic<bool> reached{false};
    std::atomic<int> open_error{0};
    brimfold::set_step_hook_for_testing([&](brimfold::EngineStep s, const std::string&) {
      if (s != brimfold::EngineStep::BeforeOpen) return;
      reached.store(true);
      const int f = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // no writer ever comes
      open_error.store(f < 0 ? errno : 0);
      if (f >= 0) ::close(f);
    });
    const std::string p = make_file("pinned.txt");
    {
      auto c = connect();
      ASSERT_TRUE(lib::send_all(c.write_fd(), lib::json_line(request(1, "compress", p))));
      for (int i = 0; i < 6000 && !reached.load(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(reached.load());
    }
    EXPECT_TRUE(place_comes_back());
    brimfold::set_step_hook_for_testing({});
    EXPECT_EQ(open_error.load(), EINTR);
    EXPECT_FALSE(flagged(p));
  }
  {
    SCOPED_TRACE("a reply the client never reads");
    auto c = admitted();
    ASSERT_TRUE(c);
    // Refusals naming long paths, far more than the socket holds, so that the worker waits on
    // the send until the reply time has passed.
    const std::string missing = dir_ + "/" + std::string(60'000, 'r');
    for (int k = 0; k < 12; ++k)
      ASSERT_TRUE(lib::send_all(c->write_fd(), lib::json_line(request(k, "compress", missing))));
    EXPECT_TRUE(place_comes_back());
  }
}

// The program that runs `--helper compress`, built beside the tests.
std::string vortle_binary() {
  const fs::path p = fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/vortle";
  return fs::exists(p) ? p.string() : std::string();
}

using test_support::run_shell;

// The real program as the peer: with a preload or an audit module named in its environment it
// is refused, and says so; without, it is served.
TEST_F(Daemon, PeersStartedWithPreloadedCodeAreRefused) {
  const std::string vortle = vortle_binary();
  if (vortle.empty()) GTEST_SKIP() << "the vortle program is not built beside the tests";
  DaemonConfig config;
  config.required_executable = vortle;
  start(config);
  const std::string p = make_file("preloaded.txt");
  struct Case {
    const char* env;
    bool served;
  } cases[] = {
      {"LD_PRELOAD=/nonexistent/libpreload.so", false},
      {"LD_AUDIT=/nonexistent/libaudit.so", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const test_support::ShellRun r =
        run_shell("env ASAN_OPTIONS=verify_asan_link_order=0 " + std::string(c.env) + " " + vortle +
                  " --helper compress " + p + " 2>&1");
    EXPECT_EQ(r.status, c.served ? 0 : 1) << r.output;
    EXPECT_EQ(r.output.find("the helper refused this program") != std::string::npos, !c.served)
        << r.output;
    EXPECT_EQ(flagged(p), c.served);
  }
}

// A process that connects and then executes another program: the first request comes from code
// that never passed the check, and is not read.
TEST_F(Daemon, APeerThatExecutesAnotherProgramAfterConnectingIsRefused) {
  start();
  const std::string p = make_file("exec.txt");
  const std::string line = lib::json_line(request(1, "compress", p));
  const std::string script = "printf '%s' \"$0\" >&3; head -n 1 <&3";
  auto addr = lib::unix_address(socket_);
  ASSERT_TRUE(addr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
      ::_exit(126);
    ::dup2(fd, 3);
    ::dup2(out[1], 1);
    const timespec pause{0, 300'000'000};  // time for the check at accept to pass
    ::nanosleep(&pause, nullptr);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(shown, "") << "the program that came after the check was answered";
  EXPECT_FALSE(flagged(p));
}

// The command line against a real daemon: the status says whether one answers, a restore of a
// file that was not compressed keeps the reply and says so beside it, and a daemon that is gone
// shows as not running at its path.
TEST_F(Daemon, CommandLineSaysWhatTheHelperDid) {
  struct Cli {
    int status;
    std::string out, err;
  };
  auto cli = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = lib::run_helper_cli(args, out, err);
    return Cli{status, out.str(), err.str()};
  };
  auto status_says = [&](const std::string& what) {
    const std::string out = cli({"status"}).out;
    EXPECT_TRUE(out.starts_with("Status: ")) << out;
    EXPECT_NE(out.find("; " + what + "\n"), std::string::npos) << out;
  };

  start();
  status_says("a helper answers at " + socket_);
  const std::string plain = make_file("plain.txt");
  const std::string packed = make_file("packed.txt");
  ASSERT_EQ(cli({"compress", packed}).status, 0);
  for (const auto& [path, note] : {std::pair{plain, true}, std::pair{packed, false}}) {
    const Cli c = cli({"restore", path});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(Json::parse(c.out)["result"]["action"], "restored") << c.out;
    EXPECT_EQ(c.err, note ? path + " was not compressed; it is left as it was\n" : "");
  }
  stop();

  DaemonConfig refusing;
  refusing.required_executable = "/bin/sh";
  start(refusing);
  status_says("the helper at " + socket_ + " refused this program");
  stop();

  status_says("no helper answers at " + socket_ + " (Connection refused (os error 111))");
  const Cli gone = cli({"compress", plain});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "Daemon request failed: Connection refused (os error 111); the helper is not "
            "running at " +
                socket_ + "\n");
}

}  // namespace
}  // namespace vortle::daemon
