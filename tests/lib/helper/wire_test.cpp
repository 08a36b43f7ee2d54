/*
 * Checks the line protocol spoken with the helper, from JSON text up to whole request and reply
 * exchanges. The JSON tests work on strings alone; the others pass bytes through a connected
 * socket pair, with a thread on the far side where a single thread would block. They pin down that
 * a reader tells a line, a clean end and a fault apart, and that bytes received early are kept in
 * the buffer for the next read.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_wire.h"

namespace vortle::lib {
namespace {

// Owns both ends, with -1 marking one that is already closed. A test that closes an end itself
// must set it to -1, or the destructor closes that number a second time, when it may belong to
// another descriptor.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

TEST(JsonLine, KeysSortedCompactAndEscaped) {
  Json v = {{"zeta", 1},
            {"alpha", {{"b", true}, {"a", nullptr}}},
            {"text", std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f é")},
            {"nan", std::numeric_limits<double>::quiet_NaN()},
            {"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(json_line(v),
            "{\"alpha\":{\"a\":null,\"b\":true},\"inf\":null,\"nan\":null,"
            "\"text\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\",\"zeta\":1}\n");
  // Text that is not UTF-8 still makes a line.
  EXPECT_EQ(json_line(Json(std::string("a\xff"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"\n");
}

TEST(JsonLine, ReaderRules) {
  // The trailing \r matters because read_line strips only the newline, so a line ended with \r\n
  // reaches the parser with it.
  EXPECT_TRUE(parse_json_text("{\"a\":1}\r").has_value());
  EXPECT_TRUE(parse_json_text(" [1] \t\n").has_value());
  EXPECT_FALSE(parse_json_text("").has_value());
  EXPECT_FALSE(parse_json_text("{} {}").has_value());
  EXPECT_FALSE(parse_json_text("{\"a\":1} x").has_value());

  // Builds levels - 1 objects around one array: nested(3) is {"k":{"k":[]}}. Depth 127 is accepted
  // and 128 is refused.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += "{\"k\":";
    s += "[]";
    for (int i = 1; i < levels; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(parse_json_text(nested(127)).has_value());
  auto deep = parse_json_text(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("column"), std::string::npos);
  // Brackets inside strings do not nest.
  EXPECT_TRUE(parse_json_text("\"" + std::string(300, '[') + "\"").has_value());
}

// The bounds count every value (the outermost included) and the bytes of every string and key,
// without building anything; text that is not JSON is left to the parser to describe.
TEST(JsonLine, BoundsOfWhatALineHolds) {
  // At most 4 values and 8 string bytes. [1,2,3] is the array plus three numbers, exactly 4. Keys
  // add bytes but no value: {"abcd":"efgh"} is 2 values and 8 bytes.
  const JsonBounds small{4, 8};
  const struct {
    std::string text;
    std::optional<std::string> exceeded;
  } cases[] = {
      {"[1,2,3]", std::nullopt},
      {"[1,2,3,4]", "more than 4 values"},
      {"{\"a\":{\"b\":null}}", std::nullopt},
      {"[[[[]]]]", std::nullopt},
      {"[[[[[]]]]]", "more than 4 values"},
      {"{\"abcd\":\"efgh\"}", std::nullopt},
      {"{\"abcd\":\"efghi\"}", "more than 8 bytes of strings"},
      {"\"\\u00e9\\u00e9\\u00e9\\u00e9\"", std::nullopt},  // 8 bytes once decoded
      {"[1,2,3,4,5,", "more than 4 values"},               // the bound comes before the fault
      {"[1,2,", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(json_bounds_exceeded(k.text, small), k.exceeded);
  }
}

// A send that the peer takes too slowly gives up at the deadline; one taken in time succeeds.
TEST(LineReading, SendWithinADeadline) {
  SocketPair s;
  // Nothing reads the other end, and 4 MiB is meant to exceed what the socket buffers, so the send
  // has to stall.
  const std::string big(4u << 20, 'x');
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  auto late = send_all_by(s.a, big, soon);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().raw_os_error(), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now(), soon);
  SocketPair t;
  // Drains the socket while the main thread sends, since the text may not fit in the buffer at
  // once.
  std::thread reader([&] {
    char buf[65536];
    std::size_t got = 0;
    while (got < 1000000) {
      const ssize_t n = ::recv(t.b, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  EXPECT_TRUE(send_all_by(t.a, std::string(1000000, 'y'),
                          std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  reader.join();
}

TEST(JsonLine, Utf8Validation) {
  // The refused texts are overlong forms (C0 AF, E0 80 AF), the surrogate U+D800 (ED A0 80),
  // U+110000, which is past the last code point (F4 90 80 80), a cut-off sequence and a lone
  // continuation byte.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xC3", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(LineReading, FramingAndLimits) {
  SocketPair p;
  std::string big(kLineLimit, 'x');
  // Sent from a thread because the two long lines could fill the socket and block. The first is
  // exactly kLineLimit bytes, not counting its newline, and passes; the second is one byte longer
  // and fails.
  std::thread writer([&] { (void)send_all(p.a, "one\ntwo\r\n" + big + "\n" + big + "y\n"); });
  LineBuffer buffer;
  auto l1 = read_line(p.b, buffer);
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ(**l1, "one");
  auto l2 = read_line(p.b, buffer);
  ASSERT_TRUE(l2 && *l2);
  EXPECT_EQ(**l2, "two\r");
  auto l3 = read_line(p.b, buffer);
  ASSERT_TRUE(l3 && *l3);
  EXPECT_EQ((*l3)->size(), kLineLimit);
  auto l4 = read_line(p.b, buffer);
  ASSERT_FALSE(l4);
  EXPECT_EQ(l4.error().text(), "Line limit exceeded");
  writer.join();
}

TEST(LineReading, EndsOfStream) {
  {
    SocketPair p;
    ASSERT_TRUE(send_all(p.a, "partial"));
    p.close_a();
    LineBuffer buffer;
    auto l = read_line(p.b, buffer);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "EOF before newline");
  }
  {
    SocketPair p;
    ASSERT_TRUE(send_all(p.a, "last\n"));
    p.close_a();
    LineBuffer buffer;
    auto l = read_line(p.b, buffer);
    ASSERT_TRUE(l && *l);
    auto end = read_line(p.b, buffer);
    // A clean end is a success without a line, unlike the error for a partial line above.
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }
}

// Error 32 is EPIPE. If the write raised SIGPIPE instead, the default action would end the whole
// test program.
TEST(LineReading, WriteToAClosedPeerFailsWithoutSignal) {
  SocketPair p;
  ::close(p.b);
  p.b = -1;
  auto r = write_json_line(p.a, Json{{"type", "exit"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("os error 32"), std::string::npos);
}

TEST(HelperExchange, ReplyFaultsAndLeftoverBytes) {
  {
    SocketPair p;
    // Duplicates give the connection descriptors of its own, apart from p.a, which the pair
    // closes.
    HelperConnection c(::dup(p.a), ::dup(p.a));
    // The first request gets two replies, so from then on the replies run one ahead: request 2
    // takes the stored line, 3 the invalid byte, 4 the broken JSON, and 5 finds the stream ended.
    // Shutting down only the writing side lets request 5 still be sent.
    std::thread server([&] {
      LineBuffer b;
      (void)read_line(p.b, b);
      (void)send_all(p.b, "{\"n\":1}\n{\"n\":2}\n");
      (void)read_line(p.b, b);
      (void)send_all(p.b, "\xff\n");
      (void)read_line(p.b, b);
      (void)send_all(p.b, "{bad\n");
      (void)read_line(p.b, b);
      ::shutdown(p.b, SHUT_WR);
    });
    auto r1 = helper_request(c, Json{{"q", 1}});
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["n"], 1);
    // The second reply was already received with the first; it stays for the next exchange.
    auto r2 = helper_request(c, Json{{"q", 2}});
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)["n"], 2);
    // A bad reply uses up its own line and leaves the connection usable, so the next request meets
    // the next fault.
    EXPECT_FALSE(helper_request(c, Json{{"q", 3}}));
    EXPECT_FALSE(helper_request(c, Json{{"q", 4}}));
    auto r5 = helper_request(c, Json{{"q", 5}});
    ASSERT_FALSE(r5);
    EXPECT_EQ(r5.error().to_string(), "No response from server");
    server.join();
  }
}

}  // namespace
}  // namespace vortle::lib
