/*
 * Runs the scan command in-process and checks its argument handling, exit status and JSON report.
 * Most tests build a TempTree, call run_cli with its paths and parse the captured output; the
 * others call the parser, timing, tool lookup and report writer directly. The report must be
 * stable text with sorted keys, so both its layout and its values are checked. Whatever depends on
 * the machine's speed, such as partial events, is filtered out or tested loosely.
 */
#include "estimate/scan_cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli_fixture.h"

namespace vortle::estimate {
namespace {

using testing::TempTree;
using OJson = nlohmann::ordered_json;

// Everything a run produces; the status starts at -1 so that an unset one matches neither 0 nor 2,
// the codes expected below.
struct CliRun {
  int status = -1;
  std::string out, err;
};

// No tool folders: the estimate has no photo part, and nothing is stored process-wide.
CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ScanCliEnvironment env;
  env.tool_folders = std::vector<std::string>{};
  // The environment only points at these local streams, so they must outlive the call; their text
  // is copied out afterwards.
  env.out = &out;
  env.err = &err;
  CliRun r;
  r.status = run_scan_cli(args, env);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Returns keys in the order they stand in the text. This needs the ordered JSON type: the default
// one sorts its keys and would hide a misplaced one.
std::vector<std::string> keys_of(const OJson& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Every object's keys ascend, at every depth.
void expect_sorted_keys(const OJson& j) {
  // Arrays are searched for nested objects, but the order of their elements is not checked. Plain
  // values pass.
  if (j.is_object()) {
    auto k = keys_of(j);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    for (auto& [key, v] : j.items()) expect_sorted_keys(v);
  } else if (j.is_array()) {
    for (auto& v : j) expect_sorted_keys(v);
  }
}

// A missing value or a missing path gives the usage line alone. Levels must fit 0 to 255, so 256
// fails, and 18446744073709551616 is one more than a 64-bit count can hold. A lone plus sign and
// an empty value have no digits.
TEST(ScanCli, UsageErrors) {
  // A malformed value is named on a line of its own before the usage line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"--level"}, ""},
      {{"/tmp", "--level"}, ""},
      {{"--level", "abc", "/tmp"}, "invalid level: abc\n"},
      {{"--level", "256", "/tmp"}, "invalid level: 256\n"},
      {{"--level", "-1", "/tmp"}, "invalid level: -1\n"},
      {{"--level", "+", "/tmp"}, "invalid level: +\n"},
      {{"--level", "", "/tmp"}, "invalid level: \n"},
      {{"--cancel-after-ms", "soon", "/tmp"}, "invalid cancel-after-ms: soon\n"},
      {{"--cancel-after-ms", "18446744073709551616", "/tmp"},
       "invalid cancel-after-ms: 18446744073709551616\n"},
      {{"--no-estimate"}, ""},
      {{"--level", "3", "--no-estimate"}, ""},
  };
  for (const auto& [args, first] : cases) {
    CliRun r = run_cli(args);
    EXPECT_EQ(r.status, 2);
    // The whole error text is compared, so any extra message fails, and nothing may reach the
    // output that a caller would parse.
    EXPECT_EQ(r.err, first + kScanUsage + "\n");
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ScanCli, ArgumentParsing) {
  // The later --level wins, a leading plus and leading zeros are accepted, and options may follow
  // paths. An unknown option is kept as a path, in its place.
  auto o = parse_scan_args({"--level", "+7", "a", "--frob", "--level", "007", "--no-estimate",
                            "--cancel-after-ms", "18446744073709551615", "b"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->level, 7);
  EXPECT_FALSE(o->estimate);
  EXPECT_EQ(o->cancel_after_ms, UINT64_MAX);
  EXPECT_EQ(o->paths, (std::vector<std::string>{"a", "--frob", "b"}));
  // Parsing only limits the level to 255. Level 11 passes here and is turned down later, when the
  // race is asked for it.
  auto eleven = parse_scan_args({"--level", "11", "x"});
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->level, 11);
  EXPECT_TRUE(eleven->estimate);
  EXPECT_FALSE(eleven->cancel_after_ms);
  // The limit itself is allowed. One plus sign may lead, but a second sign or a trailing space
  // makes the text invalid.
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  EXPECT_FALSE(parse_unsigned("+-1", 255));
  EXPECT_FALSE(parse_unsigned("1 ", 255));
}

TEST(ScanCli, TimingsAndTools) {
  // The arguments are the total time and the time at which the walk ended. A zero end means that
  // no estimate began, so the whole 120 ms is walk time; an end at 30 leaves 90 ms for the
  // estimate.
  CliTimings t = cli_timings(120, 0);
  EXPECT_EQ(t.walk_ms, 120u);
  EXPECT_EQ(t.estimate_ms, 0u);
  t = cli_timings(120, 30);
  EXPECT_EQ(t.walk_ms, 30u);
  EXPECT_EQ(t.estimate_ms, 90u);
  TempTree tree;
  // Ten bytes of text are enough, because the lookup goes by the file's presence and does not run
  // it.
  tree.write("res/bin/cjxl", 10);
  tree.write("cwd/cjxl", 10);
  tree.write("cwd/jpegtran", 10);
  const std::vector<std::string> folders{tree.root() + "/res", tree.root() + "/cwd"};
  // Both folders hold a cjxl, and the earlier folder wins, though its copy lies in a bin
  // subfolder. jpegtran is found directly in the second folder.
  EXPECT_EQ(find_shipped_tool(folders, "cjxl"), tree.root() + "/res/bin/cjxl");
  EXPECT_EQ(find_shipped_tool(folders, "jpegtran"), tree.root() + "/cwd/jpegtran");
  EXPECT_FALSE(find_shipped_tool(folders, "djxl"));
}

TEST(ScanCli, NoEstimateReportShape) {
  TempTree tree;
  tree.write("a/one.txt", 10000);
  tree.write("a/two.bin", 70000, false);
  tree.write("a/small.txt", 100);  // below the eligible size, counted but not listed
  tree.write("b/pic.jpg", 5000);
  // The four files give 85,100 logical bytes, but the list leaves out the 100-byte one: three
  // files and 85,000 bytes.
  CliRun r = run_cli({"--no-estimate", tree.root() + "/a", tree.root() + "/b"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  OJson j = OJson::parse(r.out);
  // The pretty form exactly: re-serialising the parsed report gives the same text.
  EXPECT_EQ(j.dump(2) + "\n", r.out);
  expect_sorted_keys(j);
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"elapsedMs", "estimate", "estimateSupported", "listBytes",
                                      "listFiles", "maxRssBytes", "partial", "progressMessages",
                                      "roots", "timings", "totals"}));
  // A skipped estimate is null, which a reader can tell from an estimate that ran and produced an
  // array of events.
  EXPECT_TRUE(j["estimate"].is_null());
  EXPECT_EQ(j["estimateSupported"], true);
  EXPECT_EQ(j["partial"], false);
  EXPECT_EQ(j["listFiles"], 3);
  EXPECT_EQ(j["listBytes"], 10000 + 70000 + 5000);
  EXPECT_TRUE(j["maxRssBytes"].is_number_unsigned());
  // With no estimate the walk takes up the entire total, as cli_timings gives for a zero walk end.
  EXPECT_EQ(j["timings"]["walkMs"], j["timings"]["totalMs"]);
  EXPECT_EQ(j["timings"]["estimateMs"], 0);
  EXPECT_EQ(
      keys_of(j["totals"]),
      (std::vector<std::string>{"bytes", "extraLinks", "files", "jpegBytes", "jpegFiles",
                                "linkedFiles", "logicalBytes", "otherErrors", "permissionDenied",
                                "privacyBlocked", "symlinks", "vanished"}));
  EXPECT_EQ(j["totals"]["files"], 4);
  EXPECT_EQ(j["totals"]["logicalBytes"], 10000 + 70000 + 100 + 5000);
  EXPECT_EQ(j["totals"]["jpegFiles"], 1);
  ASSERT_EQ(j["roots"].size(), 2u);
  // Roots are reported in the order they were given, so the first is folder a with its three
  // files.
  const OJson& root = j["roots"][0];
  EXPECT_EQ(keys_of(root),
            (std::vector<std::string>{
                "bytes", "elapsedMs", "errors", "extraLinks", "files", "jpegBytes", "jpegFiles",
                "linkedFiles", "logicalBytes", "message", "otherErrors", "path", "permissionDenied",
                "privacyBlocked", "scannedPath", "status", "symlinks", "vanished"}));
  EXPECT_EQ(root["path"], tree.root() + "/a");
  EXPECT_EQ(root["status"], "complete");
  EXPECT_EQ(root["files"], 3);
  EXPECT_TRUE(root["errors"].is_array());
  EXPECT_EQ(j["roots"][1]["files"], 1);
}

TEST(ScanCli, EstimateEventsOfALevel) {
  TempTree tree;
  tree.write("one.txt", 10000);
  tree.write("two.bin", 70000, false);
  CliRun r = run_cli({"--level", "3", tree.root()});
  ASSERT_EQ(r.status, 0) << r.err;
  OJson j = OJson::parse(r.out);
  expect_sorted_keys(j);
  ASSERT_TRUE(j["estimate"].is_array());
  std::vector<OJson> finals;
  for (const auto& e : j["estimate"]) {
    // How many partial events appear depends on timing, so they are dropped. What remains has a
    // fixed order: walked, then level, then done. No photo event is expected, since run_cli
    // supplies no tools.
    if (e["kind"] != "partial") finals.push_back(e);
  }
  ASSERT_EQ(finals.size(), 3u) << j["estimate"].dump();
  EXPECT_EQ(keys_of(finals[0]), (std::vector<std::string>{"eligibleBytes", "files", "kind"}));
  EXPECT_EQ(finals[0]["kind"], "walked");
  EXPECT_EQ(finals[0]["files"], 2);
  // 10000 + 70000; the larger file spans two chunks, and both must be read for the sample to equal
  // this figure below.
  EXPECT_EQ(finals[0]["eligibleBytes"], 80000);
  EXPECT_EQ(keys_of(finals[1]),
            (std::vector<std::string>{"kind", "level", "predictedSeconds", "sampleBytes",
                                      "savedBytes", "savedBytesStderr"}));
  EXPECT_EQ(finals[1]["kind"], "level");
  EXPECT_EQ(finals[1]["level"], 3);
  EXPECT_EQ(finals[1]["sampleBytes"], 80000);  // both files sampled whole
  EXPECT_EQ(finals[2], OJson({{"kind", "done"}}));
  const auto& t = j["timings"];
  // This holds exactly, with no rounding gap, because the estimate's time is what is left of the
  // total after the walk.
  EXPECT_EQ(t["totalMs"].get<std::uint64_t>(),
            t["walkMs"].get<std::uint64_t>() + t["estimateMs"].get<std::uint64_t>());
}

// The bad level is reported inside the estimate, not as a usage error, so the walk's results are
// still delivered with status 0. The error is the sole event: neither walked nor done accompanies
// it.
TEST(ScanCli, LevelAboveTenEndsWithError) {
  TempTree tree;
  tree.write("one.txt", 10000);
  CliRun r = run_cli({"--level", "11", tree.root()});
  ASSERT_EQ(r.status, 0);
  OJson j = OJson::parse(r.out);
  EXPECT_EQ(j["estimate"], OJson::parse(R"([{"kind":"error","message":"no race level 11"}])"));
}

// A cancelled walk is still a successful run: status 0, with the report marked partial.
TEST(ScanCli, CancelAtOnceStillReports) {
  TempTree tree;
  tree.write("a/one.txt", 10000);
  tree.write("b/two.txt", 10000);
  CliRun r = run_cli({"--cancel-after-ms", "0", tree.root() + "/a", tree.root() + "/b"});
  ASSERT_EQ(r.status, 0);
  OJson j = OJson::parse(r.out);
  EXPECT_EQ(j["partial"], true);
  for (const auto& root : j["roots"]) {
    // With a zero delay, a root may have been started or not by the time the cancel lands, so
    // either status is right.
    EXPECT_TRUE(root["status"] == "partial" || root["status"] == "notScanned") << root.dump();
  }
  // The estimate is not cancelled: it ends as after a complete walk.
  ASSERT_TRUE(j["estimate"].is_array());
  // Only the last event is compared, because what comes before it depends on how far the walk got.
  EXPECT_EQ(j["estimate"].back(), OJson({{"kind", "done"}}));
  // progressMessages is not checked: the progress line keeps ticking while the estimate runs,
  // so its count depends on the machine's speed.
}

TEST(ScanCli, MissingPathIsAFailedRoot) {
  TempTree tree;
  CliRun r = run_cli({"--no-estimate", tree.root() + "/nothing-here"});
  // A root that cannot be scanned does not fail the command. The failure shows in that root's own
  // status, so other roots in the same run could still be reported.
  ASSERT_EQ(r.status, 0);
  OJson j = OJson::parse(r.out);
  EXPECT_EQ(j["roots"][0]["status"], "failed");
  EXPECT_EQ(j["listFiles"], 0);
  // Only its presence: the progress line ticks on a clock, and a loaded machine can take a tick
  // or two to start and end even an empty walk.
  EXPECT_TRUE(j["progressMessages"].is_number_unsigned());
}

// Builds the report from hand-made events without a walk, since a real run can't be relied on to
// produce these values. JSON has no NaN or infinity, so both become null, as does an absent memory
// figure.
TEST(ScanCli, ReportWritesNonFiniteAsNull) {
  CliScanResult result;
  std::vector<EstimateEvent> events{
      LevelEvent{9, 1, 2, std::numeric_limits<double>::quiet_NaN(), 3},
      PhotosEvent{0, 0, 0, 0, std::numeric_limits<double>::infinity(), {}},
      ErrorEvent{"a \"b\"\n"}};
  std::string text = scan_report_text(result, 0, events, cli_timings(5, 0), std::nullopt);
  OJson j = OJson::parse(text);
  EXPECT_TRUE(j["maxRssBytes"].is_null());
  EXPECT_TRUE(j["estimate"][0]["predictedSeconds"].is_null());
  EXPECT_TRUE(j["estimate"][1]["jxlSeconds"].is_null());
  EXPECT_EQ(j["estimate"][1]["jpegSeconds"], OJson::array());
  EXPECT_EQ(keys_of(j["estimate"][1]),
            (std::vector<std::string>{"files", "jpegSavedBytes", "jpegSeconds", "jxlSavedBytes",
                                      "jxlSeconds", "kind", "photoBytes"}));
  // The quotes and the newline must be escaped in the text for the message to come back unchanged.
  EXPECT_EQ(j["estimate"][2]["message"], "a \"b\"\n");
  // Searched in the raw text because parsing would lose the layout: an empty array stays on one
  // line, even in the indented form.
  EXPECT_NE(text.find("\"roots\": [],"), std::string::npos);
}

}  // namespace
}  // namespace vortle::estimate
