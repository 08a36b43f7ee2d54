/*
 * Pins down the JSON that client and helper exchange, in both directions. Requests are parsed from
 * text and read field by field, with wrong types falling back to a default or to no value.
 * Requests, replies and result objects that the code builds are compared as whole serialized
 * lines, so a renamed key, or a null where a key was absent, fails a test.
 */
#include <gtest/gtest.h>

#include "lib/helper/helper_protocol.h"

namespace vortle::lib {
namespace {

using brimfold::CompressOutcome;
using brimfold::UnchangedReason;

// json_line ends its text with a newline, which is dropped here so that the expected strings can
// leave it out.
std::string line(const Json& v) {
  std::string s = json_line(v);
  s.pop_back();
  return s;
}

TEST(Protocol, RequestOptionsAreReadLeniently) {
  struct Case {
    const char* options;
    // The level falls back to 9 unless it is a usable integer: -1, 3.5 and the string "9" all give
    // 9. 300 is capped at 255, but a number too large for 64 bits falls back to 9 instead of being
    // capped.
    int level;
    bool recompress;
  } cases[] = {
      {"{}", 9, false},
      {"{\"level\":3,\"recompress\":true,\"algorithm\":\"whatever\"}", 3, true},
      {"{\"level\":300}", 255, false},
      {"{\"level\":-1}", 9, false},
      {"{\"level\":3.5}", 9, false},
      {"{\"level\":\"9\",\"recompress\":\"true\"}", 9, false},
      {"{\"level\":0}", 0, false},
      {"{\"level\":99999999999999999999999}", 9, false},
      {"[]", 9, false},
  };
  for (const auto& c : cases) {
    const Json request = Json::parse(std::string("{\"options\":") + c.options + "}");
    EXPECT_EQ(request_level(request), c.level) << c.options;
    EXPECT_EQ(request_recompress(request), c.recompress) << c.options;
  }
}

TEST(Protocol, RequestFields) {
  const Json r =
      Json::parse(R"j({"type":"process","id":{"b":1,"a":2},"mode":7,"file":{"path":"/x"}})j");
  EXPECT_TRUE(has_type(r, "process"));
  EXPECT_FALSE(has_type(r, "Process"));
  EXPECT_FALSE(has_type(Json::array(), "process"));
  // An id may be any JSON value, even an object; it is kept whole, with its keys written in sorted
  // order.
  EXPECT_EQ(line(request_id(r)), "{\"a\":2,\"b\":1}");
  EXPECT_TRUE(request_id(Json::parse("{}")).is_null());
  EXPECT_EQ(request_path(r), "/x");
  // A mode of the wrong type reads as an empty string, whereas a path of the wrong type yields no
  // value at all.
  EXPECT_EQ(request_mode(r), "");
  EXPECT_FALSE(request_path(Json::parse(R"j({"file":{"path":1}})j")));
  EXPECT_FALSE(request_path(Json::parse(R"j({"file":"/x"})j")));

  const ProcessRequest req{"id-1", "compress", "/a b", ProcessRequest::Options{3, true, "default"}};
  EXPECT_EQ(
      line(req.to_json()),
      R"j({"file":{"path":"/a b"},"id":"id-1","mode":"compress","options":{"algorithm":"default","level":3,"recompress":true},"type":"process"})j");
  const ProcessRequest plain{"i", "restore", "/p", std::nullopt};
  EXPECT_EQ(line(plain.to_json()),
            R"j({"file":{"path":"/p"},"id":"i","mode":"restore","type":"process"})j");
}

TEST(Protocol, ReplyShapes) {
  EXPECT_EQ(line(error_reply(nullptr, "bad")), R"j({"error":"bad","id":null,"type":"error"})j");
  EXPECT_EQ(line(denied_reply(5, "no")),
            R"j({"error":"no","errorKind":"notPermitted","id":5,"type":"error"})j");
  EXPECT_EQ(line(operation_error_reply("x", {brimfold::FileOpError::Kind::NoSpace, "full"})),
            R"j({"error":"full","errorKind":"noSpace","id":"x","type":"error"})j");
  // Kind Other still writes errorKind, as null, while the plain error_reply above has no such key.
  EXPECT_EQ(line(operation_error_reply("x", {brimfold::FileOpError::Kind::Other, "io"})),
            R"j({"error":"io","errorKind":null,"id":"x","type":"error"})j");
  // A line that is not valid JSON has no id to echo, so the key is left out here, not set to null.
  EXPECT_EQ(line(bad_line_reply("oops")), R"j({"error":"Invalid JSON: oops","type":"error"})j");
  EXPECT_EQ(line(result_reply("i", Json{{"action", "cancelled"}})),
            R"j({"id":"i","result":{"action":"cancelled"},"type":"result"})j");
}

TEST(Protocol, ResultObjects) {
  EXPECT_EQ(
      line(outcome_json(CompressOutcome::Compressed{100, 4096, 512})),
      R"j({"action":"compressed","compressed":true,"compressedSize":512,"logicalSize":100,"originalSize":4096})j");
  // An unchanged file repeats its original size, 4096, as compressedSize, so the two sizes show no
  // saving.
  EXPECT_EQ(
      line(outcome_json(CompressOutcome::Unchanged{10, 4096, UnchangedReason::InUse})),
      R"j({"action":"unchanged","compressed":false,"compressedSize":4096,"logicalSize":10,"originalSize":4096,"reason":"inUse"})j");
  EXPECT_EQ(
      line(outcome_json(CompressOutcome::VerifyFailed{"VemraLzbitmap(3)", 7})),
      R"j({"action":"verifyFailed","algo":"VemraLzbitmap(3)","compressed":false,"logicalSize":7})j");
  EXPECT_EQ(line(outcome_json(CompressOutcome::Cancelled{})),
            R"j({"action":"cancelled","compressed":false})j");
  // Before the restore 8192 bytes, after it 90112.
  EXPECT_EQ(
      line(restore_result_json({8192, 90112})),
      R"j({"action":"restored","compressed":false,"compressedSize":8192,"originalSize":90112})j");
}

}  // namespace
}  // namespace vortle::lib
