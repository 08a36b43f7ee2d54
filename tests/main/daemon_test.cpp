// The helper daemon in this process, on a socket in a private folder, with clients from this
// same executable (which therefore passes the peer check).
#include "main/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "brimfold/src/fsops.h"
#include "lib/helper_client.h"
#include "lib/helper_protocol.h"
#include "lib/helper_socket.h"
#include "main/daemon/caller_identity.h"
#include "platform/stat.h"
#include "platform/thread_identity.h"

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;
using lib::Json;

constexpr uid_t kNobody = 65534;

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
    stop();
    ::unsetenv(lib::kSocketPathVariable);
    fs::remove_all(dir_);
  }
  void start(DaemonConfig config = {}) {
    auto d = HelperDaemon::start(config);
    ASSERT_TRUE(d) << d.error();
    daemon_.emplace(std::move(*d));
    serving_ = std::thread([this] { daemon_->serve(); });
  }
  void stop() {
    if (!serving_.joinable()) return;
    daemon_->stop();
    serving_.join();
  }
  std::string make_file(const std::string& name, std::size_t size = 40000) {
    const std::string p = dir_ + "/" + name;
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

  std::string dir_, socket_;
  std::optional<HelperDaemon> daemon_;
  std::thread serving_;
};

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

}  // namespace
}  // namespace vortle::daemon
