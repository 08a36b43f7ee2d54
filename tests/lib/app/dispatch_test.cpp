// The command table through dispatch_command on the headless shell: answers and rejection texts
// byte for byte, argument errors, names that miss, and the managed state the inline bodies touch.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "lib/app/dispatcher.h"
#include "lib/app/job_commands.h"
#include "measure/measure_command.h"
#include "platform/root_only_path.h"
#include "support/lib_fixture.h"

namespace lib_test {
namespace {

using vortle::app::Invocation;

// The set drops duplicates, so equal sizes prove that no name is listed twice. The fixed count
// then catches a command that was added or lost without a change here.
TEST(CommandTable, HoldsEveryCommandOnce) {
  auto names = vortle::app::command_names();
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_EQ(names.size(), 40u);  // the interface's whole command set, with helper_setup and cancel_update
}

class Dispatch : public CommandTest {};

// The rows run one after another on the same app, so a row that changed state would show in a
// later row or in the checks after the loop. For start_scan the level 9 passes and 256 is named in
// the error, as u8 ends at 255; -1 fails at the other end.
TEST_F(Dispatch, AnswersAndRejectionsByteForByte) {
  // The answer of is_admin depends on who runs the tests, so its expected line is chosen from the
  // real user id.
  const bool root = ::getuid() == 0;
  // The arguments are raw JSON text, which lets a row leave out a key or give null, a wrong type
  // or a number out of range.
  struct Case {
    const char* command;
    const char* args;
    std::string line;
  } cases[] = {
      {"get_app_version", "{}", R"({"ok":"1.0.3"})"},
      {"is_admin", "{}", root ? R"({"ok":true})" : R"({"ok":false})"},
      {"compact_os_progress", "{}",
       R"({"ok":{"running":false,"enabling":false,"elapsedSecs":0,"startFreeBytes":0,"freeBytes":0}})"},
      {"relaunch_as_admin", "{}",
       R"({"error":"Relaunching as administrator is only supported on Windows"})"},
      {"query_compact_os", "{}", R"({"ok":false})"},
      {"compact_os_stats", "{}", R"({"error":"CompactOS is only supported on Windows"})"},
      {"toggle_compact_os", R"({"enable":true})",
       R"({"error":"CompactOS is only supported on Windows"})"},
      {"toggle_compact_os", R"({"enable":false})",
       R"({"error":"CompactOS is only supported on Windows"})"},
      {"toggle_compact_os", "{}",
       "{\"error\":\"invalid args `enable` for command `toggle_compact_os`: command "
       "toggle_compact_os missing required key enable\"}"},
      {"toggle_pause", "{}",
       "{\"error\":\"invalid args `paused` for command `toggle_pause`: command toggle_pause "
       "missing required key paused\"}"},
      {"toggle_pause", R"({"paused":null})",
       "{\"error\":\"invalid args `paused` for command `toggle_pause`: invalid type: null, "
       "expected a boolean\"}"},
      {"cancel_scan", R"({"scanId":5})",
       "{\"error\":\"invalid args `scanId` for command `cancel_scan`: invalid type: integer `5`, "
       "expected a string\"}"},
      {"cancel_scan", R"({"scanId":"nothing-running"})", R"({"ok":null})"},
      {"cancel_measure", R"({"measureId":"m"})", R"({"ok":null})"},
      {"open_url", R"({"url":7})",
       "{\"error\":\"invalid args `url` for command `open_url`: invalid type: integer `7`, "
       "expected a string\"}"},
      {"open_url", R"x({"url":"javascript:alert(1)"})x",
       R"({"error":"Refusing to open a javascript: URL"})"},
      {"start_scan",
       R"({"scanId":"s","paths":[],"levels":[9,256],"onScan":"$channel","onEstimate":"$channel"})",
       "{\"error\":\"invalid args `levels` for command `start_scan`: invalid value: integer "
       "`256`, expected u8\"}"},
      {"start_scan",
       R"({"scanId":"s","paths":[],"levels":[-1],"onScan":"$channel","onEstimate":"$channel"})",
       "{\"error\":\"invalid args `levels` for command `start_scan`: invalid value: integer "
       "`-1`, expected u8\"}"},
      {"start_scan",
       R"({"scanId":"a.b","paths":[],"levels":[],"onScan":"$channel","onEstimate":"$channel"})",
       R"({"error":"Invalid scan id."})"},
      {"start_scan",
       R"({"scanId":"s","paths":[],"levels":[],"onScan":"x","onEstimate":"$channel"})",
       "{\"error\":\"invalid args `onScan` for command `start_scan`: invalid type: string "
       "\\\"x\\\", "
       "expected a channel\"}"},
      {"estimate_scan", R"({"scanId":"none","levels":[9],"onEstimate":"$channel"})",
       R"({"error":"This scan's file list is no longer loaded. Scan again to estimate."})"},
      {"helper_state", "{}", R"({"ok":"notInstalled"})"},
      {"get_helper_status", "{}", R"({"ok":"Status: Not Registered"})"},
      {"uninstall_helper", "{}", R"({"ok":"Successfully unregistered daemon."})"},
      {"Get_app_version", "{}", R"({"error":"Command Get_app_version not found"})"},
      {"get_app_version ", "{}", R"({"error":"Command get_app_version  not found"})"},
      {"plugin:opener|open_url", "{}", R"({"error":"Command plugin:opener|open_url not found"})"},
  };
  // An unknown name is echoed unchanged: "get_app_version " with its trailing space gives two
  // spaces before "not found". Quotes inside a message appear escaped, because the dumped line is
  // what is compared.
  for (const Case& c : cases) {
    auto records = app->invoke(c.command, Json::parse(c.args));
    EXPECT_EQ(outcome(records).line().dump(), c.line) << c.command << " " << c.args;
  }
  // The toggle_pause rows failed on their argument, so the flag must still have its initial value.
  EXPECT_FALSE(app->state.paused.load());
  EXPECT_FALSE(app->state.current_scan.slot.has_value());  // rejected scans change nothing
  // One open_url row fails on its type and the other on its scheme, and neither may get as far as
  // opening something.
  EXPECT_TRUE(env().opened_targets().empty());
}

// Calls dispatch_command directly, since app->invoke is used with JSON arguments and this case
// needs a payload of bytes.
TEST_F(Dispatch, ABytesPayloadCarriesNoNamedArgument) {
  // Wraps the value under "ok" or "error", so that the dumped text has the same form as the lines
  // in the table above.
  struct Answer final : vortle::app::Responder {
    void resolve(const Json& v) override { got = Json{{"ok", v}}; }
    void reject(const Json& v) override { got = Json{{"error", v}}; }
    Json got;
  };
  // The invocation is moved away below, so this second owner is what keeps the answer readable
  // afterwards.
  auto answer = std::make_shared<Answer>();
  Invocation inv;
  inv.command = "toggle_pause";
  // The kind of payload, not its content, selects the message: an empty JSON object gives "missing
  // required key" instead.
  inv.payload = std::vector<std::uint8_t>{1, 2, 3};
  inv.responder = answer;
  // The answer is read straight after this call without waiting, so an argument error has to be
  // delivered before dispatch_command returns.
  ASSERT_TRUE(vortle::app::dispatch_command(std::move(inv), app->managed));
  EXPECT_EQ(answer->got.dump(),
            "{\"error\":\"invalid args `paused` for command `toggle_pause`: command toggle_pause "
            "expected a value for key paused but the IPC call used a bytes payload\"}");
}

TEST_F(Dispatch, PauseAndCancelTouchOnlyTheirFields) {
  EXPECT_EQ(lines(app->invoke("toggle_pause", {{"paused", true}})).back(), R"({"ok":null})");
  EXPECT_TRUE(app->state.paused.load());
  EXPECT_EQ(lines(app->invoke("toggle_pause", {{"paused", false}})).back(), R"({"ok":null})");
  EXPECT_FALSE(app->state.paused.load());

  // The slot is filled by hand, so cancel_scan is tried without a running scan whose end could
  // change the flags.
  vortle::app::ScanSlot slot;
  slot.scan_id = "scan-1";
  // The slot holds its flags by pointer, so these handles see what the command does to the copy
  // stored in the state.
  auto stop = slot.stop_flag;
  auto estimate = slot.estimate_flag;
  app->state.current_scan.slot = slot;
  app->invoke("cancel_scan", {{"scanId", "scan-2"}});
  // Ids are compared exactly: another number or another letter case leaves the flag alone.
  app->invoke("cancel_scan", {{"scanId", "SCAN-1"}});
  EXPECT_FALSE(stop->load());
  app->invoke("cancel_scan", {{"scanId", "scan-1"}});
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(estimate->load());  // the scan's estimate goes on
  // Cancelling only raises the stop flag; it doesn't empty the slot.
  EXPECT_TRUE(app->state.current_scan.slot.has_value());
}

// Two entries may share an id, and a cancel reaches both. The id "batch-2" shows that the whole id
// has to match, not just its beginning.
TEST_F(Dispatch, CancelMeasureSetsEveryEntryWithThatId) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  vortle::measure::register_measurement("batch", a);
  vortle::measure::register_measurement("batch", b);
  vortle::measure::register_measurement("batch-2", other);
  app->invoke("cancel_measure", {{"measureId", "batch"}});
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_FALSE(other->load());
  // Entries are removed by flag rather than by id, so of the two named "batch" only this one goes,
  // which leaves b and other.
  vortle::measure::unregister_measurement(a);
  EXPECT_EQ(vortle::measure::running_measurements(), 2u);  // only a's own entry went
  // The registry belongs to the process and not to the fixture, so entries left behind would be
  // counted by later tests.
  vortle::measure::unregister_measurement(b);
  vortle::measure::unregister_measurement(other);
}

// A task command whose task cannot be started (no thread can be made for it) still answers, with
// the failure, rather than ending the process or never answering. Run in a fresh process, where
// the limit on threads cannot reach other tests.
TEST_F(Dispatch, ATaskThatCannotStartIsRejected) {
  // In this style the child runs the test binary afresh instead of going on from a fork of a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child only. The exit code tells where it ended: 2 for failing to change user, 3
  // for failing to set the limit, 4 for an answer without an error, 0 for the expected rejection.
  // The groups are changed before the user, because after giving up root the process could no
  // longer change them.
  auto without_threads = [this] {
    // Root is not held to the limit on processes: run as nobody for it to apply.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      std::_Exit(2);
    }
    // On Linux a new thread counts against this limit, so at zero each attempt to create one
    // fails. Threads that already exist keep running.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
    // The table above shows that this command normally answers false, so an error here comes from
    // the task that couldn't start.
    const Json answer = outcome(app->invoke("query_compact_os", Json::object())).line();
    // EXPECT_EXIT matches its pattern against the child's stderr, so the answer has to be printed
    // there.
    std::fprintf(stderr, "%s\n", answer.dump().c_str());
    std::_Exit(answer.contains("error") ? 0 : 4);
  };
  // The pattern leaves the reason after the colon open, since its wording comes from the system.
  EXPECT_EXIT(without_threads(), ::testing::ExitedWithCode(0),
              R"(\{"error":"The task failed: .+"\})");
}

TEST_F(Dispatch, ScanIds) {
  using vortle::app::valid_scan_id;
  // Lengths 1 to 64 are accepted, so 64 and 65 test both sides of the upper limit.
  EXPECT_TRUE(valid_scan_id(std::string(64, 'a')));
  EXPECT_TRUE(valid_scan_id("scan-lx2k9f3a-0a1b2c3d"));
  EXPECT_TRUE(valid_scan_id("A_z-09"));
  // The last sample ends in a two-byte UTF-8 letter: letters outside ASCII are refused, as are
  // dots, slashes, spaces and the empty string.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a.b"),
                          std::string("a/b"), std::string("a b"), std::string("caf\xC3\xA9")}) {
    EXPECT_FALSE(valid_scan_id(bad)) << bad;
  }
}

// Installing the helper from the window writes and enables its units, but answers "enabled" only
// once a helper answers on its socket; until one does, the state says it is installed and silent.
TEST_F(Dispatch, InstallHelperIsEnabledOnlyWhenAHelperAnswers) {
  // Without root the units can't be written, so the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "installing the helper's units needs root";
  // Registering refuses a program that others could replace: this build tree is registered only
  // where it is root's alone.
  if (const auto exe = fs::read_symlink("/proc/self/exe");
      !vortle::platform::only_root_can_change(exe.string()))
    GTEST_SKIP() << exe << " can be changed by users other than root";
  // Nothing listens at this path, so the check for a helper has to fail whatever is installed on
  // the machine.
  const std::string absent = (env().root / "no-helper.sock").string();
  ::setenv("VORTLE_SOCKET_PATH", absent.c_str(), 1);
  ::setenv(vortle::platform::kSystemctlVariable, "/bin/true", 1);
  // The variable set just above names a program that does nothing and succeeds, so the rejection
  // can only come from the missing helper.
  const Json rejected = outcome(app->invoke("install_helper", Json::object())).line();
  ASSERT_TRUE(rejected.contains("error")) << rejected.dump();
  // Finding the path in the message also shows that the command used the socket set here.
  EXPECT_NE(rejected["error"].get<std::string>().find("but no helper answers at " + absent),
            std::string::npos)
      << rejected.dump();
  // The rejection undoes nothing: the unit file stays, which is why the state below is
  // "notAnswering" and not "notInstalled".
  EXPECT_TRUE(fs::exists(env().registry / vortle::platform::kHelperSocketUnit));
  EXPECT_EQ(outcome(app->invoke("helper_state", Json::object())).line().dump(),
            R"({"ok":"notAnswering"})");
  // Runs while both variables are still set, so the removal sees the same setup as the
  // installation did.
  app->invoke("uninstall_helper", Json::object());
  EXPECT_EQ(outcome(app->invoke("helper_state", Json::object())).line().dump(),
            R"({"ok":"notInstalled"})");
  ::unsetenv(vortle::platform::kSystemctlVariable);
  ::unsetenv("VORTLE_SOCKET_PATH");
}

}  // namespace
}  // namespace lib_test
