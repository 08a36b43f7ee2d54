// Files sent to the privileged helper, against a scripted helper on a temporary socket.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "platform/admin_group.h"
#include "run_fixture.h"
#include "system_folder_run.h"
#include "verify_log/verify_log.h"

namespace run_test {
namespace {

using namespace vortle::app;
// Serves as both user and group id when a file is given away. The tests that do so run as root, so
// this is never the caller's own id.
constexpr uid_t kNobody = 65534;

// Calls process_one_file directly with a hand-made RunContext, so one file's route and outcome can
// be checked without a whole run around it.
class HelperFiles : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // Only root may give a file away with chown. A skip in SetUp also keeps the test body from
    // running, so no test sees a half-built context.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    auto pool = vortle::lib::HelperPool::create(helper_.path());
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(pool.has_value());
    ctx_.helper = *pool;
    ctx_.administrator = true;  // another user's file then goes to the helper
    // The level and the recompress flag are set to values that are easy to recognise again, in the
    // request line and in the verification log record.
    ctx_.options = parsed_options(200);
    ctx_.options.recompress = true;
    ctx_.mode = "compress";
    file_ = (root_ / "other.txt").string();
    write_old(file_, compressible(5000, 9));
    ASSERT_EQ(::chown(file_.c_str(), kNobody, kNobody), 0);
  }
  // Declared before ctx_, so it is destroyed after it: the context drops its hold on the pool
  // while the scripted helper still exists.
  ScriptedHelper helper_;
  RunContext ctx_;
  std::string file_;
};

// Pins the whole line: sorted keys, no spaces and nothing extra. The id must have the form of a
// random UUID, with 4 opening the third group and 8, 9, a or b opening the fourth.
TEST_F(HelperFiles, RequestLineIsTheProtocolsExactBytes) {
  const FileOutcome o = process_one_file(file_, 5000, ctx_, app_->shell);
  EXPECT_TRUE(o.ok);
  ASSERT_EQ(helper_.lines().size(), 1u);
  const std::regex line(
      "\\{\"file\":\\{\"path\":\"" + file_ +
      "\"\\},\"id\":\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\","
      "\"mode\":\"compress\",\"options\":\\{\"algorithm\":\"default\",\"level\":200,"
      "\"recompress\":true\\},\"type\":\"process\"\\}");
  EXPECT_TRUE(std::regex_match(helper_.lines()[0], line)) << helper_.lines()[0];
  // The size handed to process_one_file counts as passed, although the helper did the work and not
  // this process.
  EXPECT_EQ(ctx_.bytes_passed.load(), 5000u);
}

TEST_F(HelperFiles, RepliesCountAsTheirOutcomeSays) {
  using J = vortle::lib::Json;
  // One reply per row and the counters it must lead to. In a row, at most one of the four counts
  // is 1. They are all 0 for a lack of space and for a cancelled restore, which are neither
  // successes nor failures.
  const struct {
    const char* name;
    std::string mode;
    J reply;
    // counted as
    std::uint64_t compressed, already, skipped, failed;
    // True when the reply means a lack of space. Only errorKind decides this: the row whose
    // message merely contains "os error 28" is an ordinary failure.
    bool deferred;
    // Left null by rows that expect no reason. An unchanged file with an unknown reason counts as
    // already compressed, not as skipped.
    const char* why = nullptr;  // the reason a skipped file is counted under
  } cases[] = {
      {"verify failed", "compress",
       J{{"type", "result"}, {"result", {{"action", "verifyFailed"}, {"logicalSize", 5000}}}}, 0, 0,
       0, 1, false},
      {"refused", "compress", J{{"type", "error"}, {"errorKind", "notPermitted"}, {"error", "no"}},
       0, 0, 1, 0, false, "notPermitted"},
      {"no space", "compress", J{{"type", "error"}, {"errorKind", "noSpace"}, {"error", "full"}}, 0,
       0, 0, 0, true},
      {"plain error", "compress", J{{"type", "error"}, {"error", "bad"}}, 0, 0, 0, 1, false},
      {"a path that names error 28", "compress",
       J{{"type", "error"},
         {"errorKind", nullptr},
         {"error", "Could not compress /a/x (os error 28).txt: Input/output error (os error 5)"}},
       0, 0, 0, 1, false},
      // An answer that cannot be read is no unchanged or restored file.
      {"no result", "compress", J{{"type", "result"}}, 0, 0, 0, 1, false},
      {"unknown action", "compress", J{{"type", "result"}, {"result", {{"action", "odd"}}}}, 0, 0,
       0, 1, false},
      {"compressed without its sizes", "compress",
       J{{"type", "result"}, {"result", {{"action", "compressed"}, {"originalSize", 8192}}}}, 0, 0,
       0, 1, false},
      {"a size below zero", "compress",
       J{{"type", "result"},
         {"result", {{"action", "compressed"}, {"originalSize", 8192}, {"compressedSize", -1}}}},
       0, 0, 0, 1, false},
      {"restore without an action", "restore",
       J{{"type", "result"}, {"result", {{"originalSize", 8192}, {"compressedSize", 4096}}}}, 0, 0,
       0, 1, false},
      {"restored without its sizes", "restore",
       J{{"type", "result"}, {"result", {{"action", "restored"}}}}, 0, 0, 0, 1, false},
      {"unknown reason", "compress",
       J{{"type", "result"},
         {"result", {{"action", "unchanged"}, {"originalSize", 8192}, {"reason", "odd"}}}},
       0, 1, 0, 0, false},
      {"in use", "compress",
       J{{"type", "result"},
         {"result", {{"action", "unchanged"}, {"originalSize", 8192}, {"reason", "inUse"}}}},
       0, 0, 1, 0, false, "inUse"},
      {"owner not kept", "compress",
       J{{"type", "result"},
         {"result",
          {{"action", "unchanged"}, {"originalSize", 8192}, {"reason", "cantPreserveOwner"}}}},
       0, 0, 1, 0, false, "cantPreserveOwner"},
      {"compressed", "compress",
       J{{"type", "result"},
         {"result", {{"action", "compressed"}, {"originalSize", 8192}, {"compressedSize", 4096}}}},
       1, 0, 0, 0, false},
      {"restored", "restore",
       J{{"type", "result"},
         {"result", {{"action", "restored"}, {"originalSize", 8192}, {"compressedSize", 4096}}}},
       1, 0, 0, 0, false},
      {"restore cancelled", "restore", J{{"type", "result"}, {"result", {{"action", "cancelled"}}}},
       0, 0, 0, 0, false},
  };
  // Each row goes through the same three steps: process_one_file turns the reply into an outcome,
  // is_lack_of_space classifies it, and count_file_outcome books it with that verdict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the row by reference, which holds because the function is replaced at the start of
    // the next pass.
    helper_.reply = [&](const J&) { return c.reply; };
    ctx_.mode = c.mode;
    // New for each row, so counts do not add up across rows. The context is shared and only its
    // mode changes.
    RunCounters counters;
    const FileOutcome o = process_one_file(file_, 5000, ctx_, app_->shell);
    const bool lack = is_lack_of_space(o, ctx_, file_, 5000);
    count_file_outcome(o, lack, true, 5000, file_, ctx_, counters);
    // A failure is named with its reason, for the page and the command line to show.
    ASSERT_EQ(counters.failures.value.size(), c.failed);
    // The size check above is fatal, so element 0 exists whenever a failure is expected.
    if (c.failed != 0) {
      EXPECT_EQ(counters.failures.value[0].path, file_);
      EXPECT_FALSE(counters.failures.value[0].reason.empty());
    }
    // Restored files are booked here too: the "restored" row expects 1, just as the "compressed"
    // row does.
    EXPECT_EQ(counters.compressedCount.value, c.compressed);
    EXPECT_EQ(counters.alreadyCompressedCount.value, c.already);
    EXPECT_EQ(counters.skippedCount.value, c.skipped);
    EXPECT_EQ(counters.failedCount.value, c.failed);
    EXPECT_EQ(lack, c.deferred);
    using Reasons = decltype(counters.skippedReasons.value);
    // A skipped file with a known reason gives a map with that one reason counted once. Otherwise
    // the map must be empty, which also shows that no reason is recorded for failures.
    const Reasons expected = c.why ? Reasons{{c.why, 1}} : Reasons{};
    EXPECT_EQ(counters.skippedReasons.value, expected);
  }
  // The failed verification wrote one line, with the algorithm it could not name.
  const auto log = read_file(app_->shell.app().paths.log_dir / vortle::verify_log::kLogFileName);
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The whole file can be parsed as one document because it holds exactly one line. A second
  // record would make this throw, hence the fatal check before it.
  const auto record = nlohmann::json::parse(log);
  EXPECT_EQ(record["check"], "paranoid");
  // The reply named no algorithm, so "unknown" stands in. The level comes from the run's options
  // and the size from the reply.
  EXPECT_EQ(record["details"],
            (nlohmann::json{{"algo", "unknown"}, {"level", 200}, {"logicalSize", 5000}}));
  // Compressed 8192 -> 4096 and restored 4096 -> 8192: the total is back where it was.
  EXPECT_NEAR(read_global_savings(app_->shell.app()), 0.0, 1e-12);
}

// The run and the daemon share one rule for administrators: the group the machine names
// (VORTLE_ADMIN_GROUP here). An administrator's run sends another user's file to the helper.
TEST_F(RunTest, AdministratorsRunSendsAnotherUsersFileToTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // The group variable below is set to the process's own group id, so the process belongs to the
  // group that makes an administrator. The socket variable points the run at this helper.
  ScriptedHelper helper;
  ::setenv("VORTLE_SOCKET_PATH", helper.path().c_str(), 1);
  ::setenv(vortle::platform::kAdminGroupVariable, std::to_string(::getgid()).c_str(), 1);
  const fs::path dir = root_ / "shared";
  fs::create_directories(dir);
  write_old(dir / "theirs.txt", compressible(20000, 3));
  ASSERT_EQ(::chown((dir / "theirs.txt").c_str(), kNobody, kNobody), 0);
  RunOutput run = process({dir.string()}, "compress");
  ::unsetenv(vortle::platform::kAdminGroupVariable);
  ::unsetenv("VORTLE_SOCKET_PATH");
  // Both variables are unset by now, so a failed assertion from here on cannot carry them into
  // later tests of the same process.
  ASSERT_FALSE(helper.lines().empty());
  // Takes the first line because the run may send more after the request, such as the closing exit
  // line.
  const auto request = nlohmann::json::parse(helper.lines().front());
  EXPECT_EQ(request["file"]["path"], (dir / "theirs.txt").string());
  EXPECT_EQ(run.done()["compressedCount"], 1);
}

TEST_F(RunTest, SystemLocationWithoutAListenerReportsSudoFailed) {
  ::setenv("VORTLE_SOCKET_PATH", (root_ / "nobody-listens.sock").c_str(), 1);
  // Nothing here creates this folder, so no file can be processed. The path alone makes the run
  // want the helper.
  RunOutput run = process({"/Library/vortle-test-absent-folder"}, "compress");
  ::unsetenv("VORTLE_SOCKET_PATH");
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events[0]["phase"], "scanning");
  // The failure is reported once as an event with this single key. The progress events after it
  // repeat the flag, and the run still ends with "done" and an ok answer.
  EXPECT_EQ(run.events[1], (Json{{"sudoFailed", true}}));
  EXPECT_EQ(run.events[2]["sudoFailed"], true);
  EXPECT_EQ(run.done()["phase"], "done");
  EXPECT_EQ(run.outcome["ok"]["savedSpace"], 0);
}

// Needs two threads: the run blocks on a reply the helper holds back, while this thread sends the
// abort.
TEST_F(SystemFolderRun, AbortSendsTheCancelLineAndTheRunEndsWithDone) {
  write_old(system_dir_ / "a.txt", compressible(20000, 1));
  write_old(system_dir_ / "b.txt", compressible(20000, 2));
  // Without this the run could finish before the abort arrives, and there would be nothing left to
  // cancel.
  helper_.hold_until_cancel = true;
  app_->state.abort_count = 0;
  RunOutput run;
  std::thread runner([&] { run = process({system_dir_.string()}, "compress"); });
  ASSERT_TRUE(helper_.wait_lines(1));  // the first file's request
  RunOutput abort = invoke("abort_process", Json::object());
  EXPECT_EQ(abort.outcome, (Json{{"ok", nullptr}}));
  // run is written by the other thread, so it may be read only after this join.
  runner.join();
  const auto lines = helper_.lines();
  // The cancel line may stand anywhere among the requests, but the exit line must come last.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "{\"type\":\"cancel\"}"), lines.end());
  EXPECT_EQ(lines.back(), "{\"type\":\"exit\"}");
  // Events join whichever call is active, so they are spread over both calls and the shell.
  std::vector<Json> events = run.events;
  events.insert(events.end(), abort.events.begin(), abort.events.end());
  // Collects the events that were emitted while neither call was active, so that none is missed in
  // the count of "done" events.
  for (auto& [name, payload] : app_->shell.take_events()) events.push_back(payload);
  std::vector<Json> done;
  // The sudoFailed event shows that a payload can lack "phase". Indexing a const Json with a
  // missing key is undefined, so contains has to be asked first.
  for (const auto& e : events)
    if (e.contains("phase") && e["phase"] == "done") done.push_back(e);
  // Exactly one over both calls and the shell: neither the abort nor the end of the run may add a
  // second.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["compressedCount"], 0);
  // An aborted run need not have passed all its bytes, so only the upper bound is checked.
  EXPECT_LE(done[0]["bytesDone"], done[0]["bytesTotal"]);
  EXPECT_EQ(run.outcome["ok"]["originalSize"], 0);
  // The count was set to 0 above. One run and one abort together bring it to 2.
  EXPECT_EQ(app_->state.abort_count.load(), 2u);
  // The job pointer is shared between commands and read under its mutex. It must be null once the
  // run is over, so a later abort does not find the finished run.
  std::lock_guard lock(app_->state.process_run.mutex);
  EXPECT_EQ(app_->state.process_run.job, nullptr);
}

TEST_F(SystemFolderRun, SystemFilesGoToTheHelperEvenWhenTheUserOwnsThem) {
  write_old(system_dir_ / "a.txt", compressible(20000, 1));
  helper_.reply = [](const vortle::lib::Json&) {
    return vortle::lib::Json{
        {"type", "result"},
        {"result", {{"action", "compressed"}, {"originalSize", 20480}, {"compressedSize", 4096}}}};
  };
  RunOutput run = process({system_dir_.string()}, "compress");
  EXPECT_EQ(run.done()["compressedCount"], 1);
  // The answer is worked out from the sizes in the reply, 20480 - 4096 = 16384, since the file on
  // disk has not changed.
  EXPECT_EQ(run.outcome["ok"]["savedSpace"], 16384);
  EXPECT_FALSE(
      is_transparently_compressed((system_dir_ / "a.txt").string()));  // the fake did nothing
}

// The single-file commands through the helper answer only what its reply says it did.
TEST_F(SystemFolderRun, SingleFileCommandsAnswerOnlyWhatTheHelperSaid) {
  using J = vortle::lib::Json;
  const std::string file = (system_dir_ / "a.txt").string();
  write_old(file, compressible(20000, 1));
  // The result part of the helper's reply and the exact answer the command must give. A null
  // result stands for a reply that has no "result" key at all.
  const struct {
    const char* command;
    J result;
    J answer;  // {"ok": ...} or {"error": ...}; an empty error text: any
  } cases[] = {
      {"transparently_compress",
       {{"action", "compressed"},
        {"compressed", true},
        {"originalSize", 20480},
        {"compressedSize", 4096}},
       {{"ok", {{"compressedSize", 4096}, {"mark", true}, {"originalSize", 20480}}}}},
      {"transparently_compress",
       {{"action", "unchanged"}, {"originalSize", 20480}, {"reason", "inUse"}},
       {{"ok", {{"compressedSize", 20480}, {"mark", false}, {"originalSize", 20480}}}}},
      {"transparently_compress",
       {{"action", "verifyFailed"}, {"algo", "Zlib(5)"}},
       {{"error", "Verification failed (Zlib(5)); left unchanged"}}},
      {"transparently_compress", {{"action", "cancelled"}}, {{"error", "Cancelled"}}},
      {"transparently_compress", {{"action", "compressed"}}, {{"error", ""}}},
      {"transparently_compress", nullptr, {{"error", ""}}},
      {"undo_transparent_compression",
       {{"action", "restored"}, {"compressedSize", 4096}, {"originalSize", 20480}},
       {{"ok", {{"originalSize", 4096}, {"uncompressedSize", 20480}}}}},
      {"undo_transparent_compression", {{"action", "cancelled"}}, {{"error", "Cancelled"}}},
      {"undo_transparent_compression",
       {{"compressedSize", 4096}, {"originalSize", 20480}},
       {{"error", ""}}},
  };
  for (const auto& c : cases) {
    // The inner parentheses build a std::string first. Without them two char pointers would be
    // added, which does not compile.
    SCOPED_TRACE(c.command + (" " + c.result.dump()));
    helper_.reply = [&](const J&) {
      return c.result.is_null() ? J{{"type", "result"}}
                                : J{{"type", "result"}, {"result", c.result}};
    };
    const Json got = invoke(c.command, {{"src", file}}).outcome;
    // An empty error text matches no fixed message, but the answer must still begin with the
    // wording for an unreadable reply.
    if (c.answer.contains("error") && c.answer["error"] == "") {
      ASSERT_TRUE(got.contains("error")) << got;
      EXPECT_TRUE(
          got["error"].get<std::string>().starts_with("The helper's answer could not be read"))
          << got;
    } else {
      // The field names differ by command. For the undo, originalSize is the reply's
      // compressedSize (4096) and uncompressedSize is its originalSize (20480). An unchanged file
      // answers 20480 for both sizes with mark false.
      EXPECT_EQ(got, c.answer);
    }
  }
}

// Where a file goes, by owner, location, administrator flag and helper connection (compress and
// restore alike). The scripted helper answers "compressed"; the engine leaves these young files
// unchanged, so the route shows in the helper's lines and the outcome.
TEST_F(SystemFolderRun, PlacementTableSendsEachFileWhereItBelongs) {
  // unavailable means that the file needs the helper but there is no connection, so it fails
  // instead of being tried in this process.
  enum class Goes { inProcess, helper, unavailable };
  // The rows show the rule. A system file goes to the helper if the user owns it or is an
  // administrator, and fails without a connection. Elsewhere only another user's file in an
  // administrator's run goes there, and without a connection it is handled in process.
  const struct {
    bool user_owns, system, admin, pool;
    Goes goes;
  } rows[] = {
      {true, false, true, true, Goes::inProcess},   {true, true, false, true, Goes::helper},
      {true, true, true, false, Goes::unavailable}, {false, false, false, true, Goes::inProcess},
      {false, true, false, true, Goes::inProcess},  {false, false, true, true, Goes::helper},
      {false, false, true, false, Goes::inProcess}, {false, true, true, false, Goes::unavailable},
  };
  auto pool = vortle::lib::HelperPool::create(helper_.path());
  ASSERT_TRUE(pool.has_value());
  // Gives each of the 16 passes its own file name, f0 to f15, so no pass meets a file that an
  // earlier one created or gave away.
  int n = 0;
  for (const auto& row : rows) {
    for (const char* mode : {"compress", "restore"}) {
      SCOPED_TRACE(testing::Message() << "row " << (&row - rows) << " " << mode);
      const fs::path file =
          (row.system ? system_dir_ : root_ / "home") / ("f" + std::to_string(n++));
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // file is processed. Its 10 bytes are the size passed to process_one_file below.
      std::ofstream(file) << "young file";
      if (!row.user_owns) {
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
      }
      RunContext ctx;
      ctx.mode = mode;
      ctx.options = parsed_options();
      ctx.administrator = row.admin;
      // Rows without a connection leave the context's helper unset.
      if (row.pool) ctx.helper = *pool;
      // The helper's lines pile up over all rows, so a request shows as growth and not as a
      // non-empty list.
      const std::size_t before = helper_.lines().size();
      const FileOutcome o = process_one_file(file.string(), 10, ctx, app_->shell);
      const bool asked = helper_.lines().size() > before;
      EXPECT_EQ(asked, row.goes == Goes::helper);
      if (row.goes == Goes::unavailable) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error.message, kHelperUnavailable);
      } else {
        // In-process files count as ok even though they stay unchanged. The line count above is
        // what tells this route from the helper's.
        EXPECT_TRUE(o.ok) << o.error.message;
      }
      if (row.goes == Goes::helper) {
        const auto request = nlohmann::json::parse(helper_.lines().back());
        EXPECT_EQ(request["mode"], mode);
        EXPECT_EQ(request["file"]["path"], file.string());
      }
    }
  }
}

}  // namespace
}  // namespace run_test
