// The reply to a line that is not JSON names where the reader stopped and why, and never the
// token it stopped at, however long that is.
#include "main/daemon/bad_line.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/helper/helper_wire.h"

namespace vortle::daemon::bad_line_test {
namespace {

TEST(BadLine, NamesThePositionAndTheKindButNeverTheToken) {
  const std::string long_number(1'000'000, '7');
  const std::string cut_string = "{\"type\":\"process\",\"id\":\"" + std::string(900'000, 's');
  const struct {
    std::string line;
    std::string kind;
    std::string token;  // what must not come back
  } cases[] = {
      {"nope", "invalid literal", "nope"},
      {"", "unexpected end of input", ""},
      {"{\"a\":1 2}", "unexpected number literal; expected '}'", ""},
      {"[" + long_number + "]", "number overflow", long_number.substr(0, 64)},
      {cut_string, "invalid string: missing closing quote", std::string(64, 's')},
      {"[\"tab\there\"]", "invalid string: control character", "tab"},
      {std::string(200, '['), "recursion limit exceeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto parsed = lib::parse_json_text(c.line);
    ASSERT_FALSE(parsed);
    const std::string text = bad_line_description(c.line, parsed.error());
    EXPECT_NE(text.find(c.kind), std::string::npos) << text;
    EXPECT_NE(text.find("line 1"), std::string::npos) << text;
    EXPECT_NE(text.find("column"), std::string::npos) << text;
    if (!c.token.empty()) {
      EXPECT_EQ(text.find(c.token), std::string::npos) << text;
    }
    EXPECT_LT(text.size(), 256u) << text;
    const lib::Json reply = bad_line_answer(c.line, parsed.error());
    EXPECT_EQ(reply, (lib::Json{{"error", "Invalid JSON: " + text}, {"type", "error"}}));
  }
}

}  // namespace
}  // namespace vortle::daemon::bad_line_test
