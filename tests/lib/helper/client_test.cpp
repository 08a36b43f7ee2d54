/*
 * Runs the client end of the helper socket against a FakeHelper listening on a real socket. The
 * pool tests send requests through helper_request_task, then compare the pool's idle list and
 * cancel_set with what the fake recorded. The connection number ties the two sides together: the
 * fake puts it in a reply's result and in front of each recorded line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_helper.h"
#include "lib/helper/helper_client.h"

namespace helper_test {
namespace {

using namespace vortle::lib;
using vortle::brimfold::FileOpError;

Json process(const std::string& id) {
  return ProcessRequest{id, "compress", "/f", std::nullopt}.to_json();
}

// The lines a connection received, in order, without the connection number.
std::vector<std::string> lines_of(FakeHelper& h, int connection) {
  std::vector<std::string> out;
  // The space is part of the prefix, so connection 1 does not also match the lines of connection
  // 10.
  const std::string prefix = std::to_string(connection) + " ";
  for (const auto& l : h.lines())
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

TEST(HelperClient, ErrorRepliesBecomeFileOpErrors) {
  // An os error number in the text can decide the kind: 28 gives NoSpace without any errorKind,
  // and 122 gives it even against notPermitted. By itself notPermitted maps to Other.
  struct Case {
    const char* reply;
    FileOpError expected;
  } cases[] = {
      {R"j({"type":"error"})j", {FileOpError::Kind::Other, "Helper error"}},
      {R"j({"type":"error","error":5})j", {FileOpError::Kind::Other, "Helper error"}},
      {R"j({"type":"error","error":"x","errorKind":"noSpace"})j",
       {FileOpError::Kind::NoSpace, "x"}},
      {R"j({"type":"error","error":"w: No space left on device (os error 28)"})j",
       {FileOpError::Kind::NoSpace, "w: No space left on device (os error 28)"}},
      // The platform's own number for an exceeded quota (EDQUOT is 122 here).
      {R"j({"type":"error","error":"quota (os error 122)","errorKind":"notPermitted"})j",
       {FileOpError::Kind::NoSpace, "quota (os error 122)"}},
      {R"j({"type":"error","error":"REFUSED: x","errorKind":"notPermitted"})j",
       {FileOpError::Kind::Other, "REFUSED: x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_helper_error(Json::parse(c.reply)), c.expected) << c.reply;
}

TEST(HelperClient, PoolReusesConnectionsAndReplacesFailedOnes) {
  FakeHelper helper;
  auto pool = HelperPool::create(helper.path());
  ASSERT_TRUE(pool) << pool.error().to_string();
  EXPECT_EQ((*pool)->idle.size(), 1u);
  auto r1 = helper_request_task(*pool, process("a"));
  auto r2 = helper_request_task(*pool, process("b"));
  ASSERT_TRUE(r1 && r2);
  // The first exchange hands its connection back before the second starts, so both replies come
  // from connection 1.
  EXPECT_EQ((*r1)["result"]["connection"], 1);
  EXPECT_EQ((*r2)["result"]["connection"], 1);
  EXPECT_EQ(helper.connections(), 1);

  // Two exchanges in flight at once take two connections.
  std::thread other([&] { (void)helper_request_task(*pool, process("c")); });
  auto r3 = helper_request_task(*pool, process("d"));
  other.join();
  ASSERT_TRUE(r3);
  // Scheduling decides whether the two exchanges overlap, so the count is compared with what the
  // fake accepted, not with a fixed 2. The join comes first because the other thread also changes
  // the pool.
  EXPECT_EQ((*pool)->cancel_set.fds.size(), static_cast<std::size_t>(helper.connections()));
}

TEST(HelperClient, FailedExchangeCostsOnlyThatConnection) {
  FakeHelper silent(false);
  auto pool = HelperPool::create(silent.path());
  ASSERT_TRUE(pool);
  EXPECT_FALSE(helper_request_task(*pool, process("a")));
  // A failed connection is not put back, which makes request b open a second one. Its entry stays
  // in cancel_set, hence 2 below.
  EXPECT_TRUE((*pool)->idle.empty());
  EXPECT_FALSE(helper_request_task(*pool, process("b")));
  EXPECT_EQ(silent.connections(), 2);
  EXPECT_EQ((*pool)->cancel_set.fds.size(), 2u);
}

TEST(HelperClient, AbortCancelsEveryConnectionAndLaterOnesFirst) {
  FakeHelper helper;
  auto pool = HelperPool::create(helper.path());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(helper_request_task(*pool, process("a")));
  abort_helper_connections((*pool)->cancel_set);
  EXPECT_TRUE((*pool)->cancel_set.aborted);
  // A connection made after the abort carries the cancel line before its request.
  (*pool)->idle.clear();
  ASSERT_TRUE(helper_request_task(*pool, process("b")));
  // The reply to b travels over connection 2 and proves nothing about connection 1, so this waits
  // up to 100 times 5 ms for the cancel line to be recorded there.
  for (int i = 0; i < 100 && lines_of(helper, 1).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto first = lines_of(helper, 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1] + "\n", kCancelLine);
  // No wait is needed here: the fake records a line before answering it, and b has been answered.
  const auto second = lines_of(helper, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0] + "\n", kCancelLine);
  EXPECT_TRUE(has_type(Json::parse(second[1]), "process"));
}

TEST(HelperClient, ClosingThePoolSendsOneExit) {
  FakeHelper helper;
  auto pool = HelperPool::create(helper.path());
  ASSERT_TRUE(pool);
  close_helper_pool(*pool);
  EXPECT_TRUE((*pool)->idle.empty());
  EXPECT_EQ(lines_of(helper, 1), std::vector<std::string>{"{\"type\":\"exit\"}"});
  // Nothing idle: nothing is sent.
  close_helper_pool(*pool);
  EXPECT_EQ(helper.lines().size(), 1u);
}

TEST(HelperClient, OneShotRequests) {
  FakeHelper helper;
  ::setenv(kSocketPathVariable, helper.path().c_str(), 1);
  auto r = daemon_request("restore", "/some/file");
  ASSERT_TRUE(r) << r.error().message;
  // daemon_request returns the inner result object, while helper_request_task returns the whole
  // reply.
  EXPECT_EQ((*r)["connection"], 1);
  const Json sent = Json::parse(lines_of(helper, 1).at(0));
  EXPECT_EQ(sent["mode"], "restore");
  EXPECT_EQ(sent["file"]["path"], "/some/file");
  EXPECT_EQ(sent["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(sent.contains("options"));

  ::setenv(kSocketPathVariable, "/nonexistent/vortle.sock", 1);
  auto failed = daemon_request("compress", "/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Failed to connect to daemon: No such file or directory (os error 2); the helper is "
            "not running at /nonexistent/vortle.sock");
  ::unsetenv(kSocketPathVariable);
}

TEST(HelperClient, SocketPath) {
  ::unsetenv(kSocketPathVariable);
  EXPECT_EQ(helper_socket_path(), "/var/run/com.vortle.sock");
  ::setenv(kSocketPathVariable, "", 1);
  EXPECT_EQ(helper_socket_path(), "");
  ::setenv(kSocketPathVariable, "/tmp/\xff.sock", 1);
  // A value that is not valid UTF-8 gives way to the default path.
  EXPECT_EQ(helper_socket_path(), "/var/run/com.vortle.sock");
  ::unsetenv(kSocketPathVariable);
  // 103 bytes and a terminating NUL fill the 104-byte sun_path of macOS; Linux has room for 108.
  EXPECT_FALSE(unix_address(std::string(104, 'a')));
  EXPECT_TRUE(unix_address(std::string(103, 'a')));
  EXPECT_FALSE(unix_address(std::string("/a\0b", 4)));
}

}  // namespace
}  // namespace helper_test
