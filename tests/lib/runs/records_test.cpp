// The run's records: the options reader and the command's argument errors, the three payload
// shapes, and the savings file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include "run_fixture.h"

namespace run_test {
namespace {

using namespace vortle::app;

// The reader takes an object with named fields or a list with the same fields by position.
// Accepted and rejected inputs share one table, and error texts are compared in full.
TEST(ProcessOptionsReader, ObjectAndListForms) {
  // effort must be an integer from 0 to 255: 256 and -1 are out of range, and 7.0 is refused for
  // its type although its value is whole. Unknown object keys are ignored, but a list must have 4
  // to 6 elements.
  const struct {
    Json input;
    std::string error;  // empty: accepted
  } cases[] = {
      {options(), ""},
      {Json{{"imageCompressionEnabled", true},
            {"outputFormat", "jxl"},
            {"effort", 7},
            {"nativeAlgo", "off"},
            {"extra", "ignored"}},
       ""},
      {Json::array({false, "jpeg", 7, "automatic"}), ""},
      {Json::array({false, "jpeg", 7, "automatic", 3, true}), ""},
      {Json{{"imageCompressionEnabled", false}, {"outputFormat", "jpeg"}, {"effort", 7}},
       "missing field `nativeAlgo`"},
      {Json{{"imageCompressionEnabled", false},
            {"outputFormat", "jpeg"},
            {"effort", 256},
            {"nativeAlgo", "x"}},
       "invalid value: integer `256`, expected u8"},
      {Json{{"imageCompressionEnabled", false},
            {"outputFormat", "jpeg"},
            {"effort", -1},
            {"nativeAlgo", "x"}},
       "invalid value: integer `-1`, expected u8"},
      {Json{{"imageCompressionEnabled", false},
            {"outputFormat", "jpeg"},
            {"effort", 7.0},
            {"nativeAlgo", "x"}},
       "invalid type: floating point `7`, expected u8"},
      {Json{{"imageCompressionEnabled", "yes"},
            {"outputFormat", "jpeg"},
            {"effort", 7},
            {"nativeAlgo", "x"}},
       "invalid type: string \"yes\", expected a boolean"},
      {Json::array({false, "jpeg", 7}),
       "invalid length 3, expected struct ProcessOptions with 4 to 6 elements"},
      {Json::array({false, "jpeg", 7, "a", 9, false, 1}),
       "invalid length 7, expected struct ProcessOptions with 4 to 6 elements"},
      {Json("x"), "invalid type: string \"x\", expected struct ProcessOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto r = parse_process_options(c.input);
    // The message is printed only if acceptance fails, when there is an error to read.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Four elements are the shortest list allowed. The two left out, level and recompress, then take
  // their defaults.
  const auto defaults = parse_process_options(Json::array({true, "jxl", 5, "none"}));
  EXPECT_EQ(defaults->level, 9);
  EXPECT_FALSE(defaults->recompress);
  // "none" switches native compression off, just as "off" does in a run.
  EXPECT_TRUE(native_compression_off(*defaults));
  // The comparison is case-sensitive, so "Off" does not count as off.
  EXPECT_FALSE(
      native_compression_off(*parse_process_options(Json::array({true, "jxl", 5, "Off"}))));
}

class CommandArgs : public RunTest {};

// Each row breaks one argument and leaves the others readable, so the rejection must name exactly
// that one. An empty list is a readable value for paths.
TEST_F(CommandArgs, ProcessPathsRejectsMissingOrUnreadableArgumentsBeforeAnyRun) {
  const struct {
    Json args;
    std::string rejection;
  } cases[] = {
      {Json{{"mode", "compress"}, {"options", options()}},
       "invalid args `paths` for command `process_paths`: command process_paths missing required "
       "key paths"},
      {Json{{"paths", Json::array()}, {"options", options()}},
       "invalid args `mode` for command `process_paths`: command process_paths missing required "
       "key mode"},
      {Json{{"paths", Json::array()}, {"mode", "compress"}},
       "invalid args `options` for command `process_paths`: command process_paths missing required "
       "key options"},
      {Json{{"paths", "/tmp"}, {"mode", "compress"}, {"options", options()}},
       "invalid args `paths` for command `process_paths`: invalid type: string \"/tmp\", expected "
       "a sequence"},
      {Json{{"paths", Json::array()},
            {"mode", "compress"},
            {"options", Json{{"imageCompressionEnabled", false},
                             {"outputFormat", "jpeg"},
                             {"effort", 256},
                             {"nativeAlgo", "x"}}}},
       "invalid args `options` for command `process_paths`: invalid value: integer `256`, expected "
       "u8"},
  };
  for (const auto& c : cases) {
    RunOutput r = invoke("process_paths", c.args);
    // The reader's own message is passed on behind the prefix that names the argument and the
    // command, as with the effort of 256.
    EXPECT_EQ(r.outcome, (Json{{"error", c.rejection}}));
    // Not even a scanning event may go out, since the page would take it for a run that has begun.
    EXPECT_TRUE(r.events.empty());
  }
  // A rejected call must leave the shared abort count alone.
  EXPECT_EQ(app_->state.abort_count.load(), 0u);
}

// A ProgressState over fixed counters, for the builder alone.
struct Payloads : RunTest {
  // Tests change these two between builds. The state made in build only points to them, so each
  // payload shows their latest values.
  std::shared_ptr<RunContext> ctx = std::make_shared<RunContext>();
  std::shared_ptr<RunCounters> counters = std::make_shared<RunCounters>();
  // The fixed 2 comes out as privacyBlockedCount, and the fixed 1000 is the run's total in bytes,
  // which caps bytesDone. An explicit done count is handed on to the builder.
  Json build(const std::string& phase, std::optional<std::uint64_t> done = std::nullopt) {
    ProgressState s{app_->shell, ctx, counters, 2, 1000, false, false, {}};
    return build_progress_payload(s, phase, done);
  }
};

// The two small payloads are compared as text, which pins their key order and also the number
// format: counts print as 0, megabytes as 0.0.
TEST_F(Payloads, ThreeShapesWithTheirKeysInByteOrder) {
  EXPECT_EQ(
      scanning_payload().dump(),
      "{\"alreadyCompressedCount\":0,\"compressedCount\":0,\"failedCount\":0,\"percentage\":0,"
      "\"phase\":\"scanning\",\"processedMB\":0.0,\"savingsMB\":0.0,\"skippedCount\":0,"
      "\"skippedMB\":0.0,\"skippedSystemFiles\":false,\"totalFiles\":0,\"totalMB\":0.0}");
  EXPECT_EQ(sudo_failed_payload().dump(), "{\"sudoFailed\":true}");
  // 0.5 of 2.0 MB processed gives the 25 percent expected below.
  counters->totalMB = 2.0;
  counters->processedMB.value = 0.5;
  const Json p = build("processing");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The complete list, so a key that is added, dropped or renamed fails here. The space keys are
  // there even when nothing waits for space.
  EXPECT_EQ(keys, (std::vector<std::string>{"administrator",
                                            "alreadyCompressedCount",
                                            "bytesDone",
                                            "bytesTotal",
                                            "compressedCount",
                                            "failedCount",
                                            "globalSavingsMB",
                                            "percentage",
                                            "phase",
                                            "privacyBlockedCount",
                                            "processedMB",
                                            "savingsMB",
                                            "skippedCount",
                                            "skippedMB",
                                            "skippedReasons",
                                            "skippedSystemFiles",
                                            "spaceFileNeedBytes",
                                            "spaceFreeBytes",
                                            "spaceNeededBytes",
                                            "spaceTotalBytes",
                                            "spaceWaitText",
                                            "sudoFailed",
                                            "totalFiles",
                                            "totalMB"}));
  EXPECT_EQ(p["percentage"], 25);
  EXPECT_EQ(p["privacyBlockedCount"], 2);
  // With no wait these values are null and not 0, because 0 would read as a measured size.
  EXPECT_TRUE(p["spaceNeededBytes"].is_null());
  EXPECT_TRUE(p["spaceFreeBytes"].is_null());
  EXPECT_TRUE(p["spaceTotalBytes"].is_null());
  // Without skipped files this is an empty object, not null, so a reader can go through it without
  // a check.
  EXPECT_EQ(p["skippedReasons"], Json::object());
  EXPECT_FALSE(p.contains("failures"));  // only once something failed
}

TEST_F(Payloads, FailuresAreNamedWithTheirReasonsTheFirstOnesOnly) {
  // More failures than are kept. Only the first has a different reason, so a mix-up of path and
  // reason would show.
  for (int i = 0; i < 25; ++i)
    counters->keep_failure({"/d/f" + std::to_string(i), i == 0 ? "gone or changed" : "odd"});
  counters->keep_failure({"/d/\xff", "bad \xfe"});  // past the cap: not kept
  const Json p = build("done", 1000);
  ASSERT_TRUE(p["failures"].is_array());
  // Fatal, because the last kept element is indexed below.
  ASSERT_EQ(p["failures"].size(), kFailuresKept);
  EXPECT_EQ(p["failures"][0], (Json{{"path", "/d/f0"}, {"reason", "gone or changed"}}));
  // The entries keep the order they arrived in, so the last one kept carries the number just below
  // the cap and later ones are dropped.
  EXPECT_EQ(p["failures"][kFailuresKept - 1]["path"], "/d/f" + std::to_string(kFailuresKept - 1));
  // A name that is no UTF-8 still reaches the page, its bad bytes replaced.
  RunCounters fresh;
  // The expected bytes EF BF BD are U+FFFD, the replacement character. The swap happens when the
  // failure is kept, so the payload can be written as JSON, which allows only valid UTF-8.
  fresh.keep_failure({"/d/\xff", "bad"});
  EXPECT_EQ(fresh.failures.value[0].path, "/d/\xef\xbf\xbd");
}

// The steps build on each other: counters, byte counts and the wait state stay as the step before
// left them.
TEST_F(Payloads, PercentageBytesDoneAndWaitingRules) {
  // 0 MB in total: 100; above the total: 100; NaN: 100 and null; never below 0.
  const struct {
    // Megabytes in total and processed. 1 of 3 gives 33, so the fraction is cut, while 3 of 1
    // would be 300 and is held at 100.
    double total, processed;
    std::uint64_t percentage;
  } cases[] = {{0, 0, 100},
               {1, 3, 100},
               {3, 1, 33},
               {1, -1, 0},
               {1, std::numeric_limits<double>::quiet_NaN(), 100}};
  for (const auto& c : cases) {
    counters->totalMB = c.total;
    counters->processedMB.value = c.processed;
    EXPECT_EQ(build("processing")["percentage"], c.percentage) << c.total << " " << c.processed;
  }
  // Still the value from the last row of the loop. JSON has no NaN, so it is sent as null.
  EXPECT_TRUE(build("processing")["processedMB"].is_null());  // the NaN
  // bytesDone adds the files already passed to the progress within current ones: 700 + 200 = 900.
  ctx->bytes_passed = 700;
  ctx->progress->bytes_done = 200;
  EXPECT_EQ(build("processing")["bytesDone"], 900);
  // Now 900 + 200 = 1100, which is more than the total of 1000.
  ctx->bytes_passed = 900;
  EXPECT_EQ(build("processing")["bytesDone"], 1000);  // capped at the total
  EXPECT_EQ(build("done", 1000)["bytesDone"], 1000);
  {
    // The wait record is guarded by its own mutex. The extra braces release it before build is
    // called, which reads the same record.
    std::lock_guard lock(ctx->wait_mutex);
    // In order: waiting, bytes needed, bytes free, and a volume size that is not known. The fields
    // left out are zero, which is why spaceFileNeedBytes is 0 below.
    ctx->wait = {true, 300, 20, std::nullopt};
  }
  // The caller asks for "processing", but the wait record turns the phase into "waitingForSpace"
  // and fills in the space values.
  Json w = build("processing");
  EXPECT_EQ(w["phase"], "waitingForSpace");
  EXPECT_EQ(w["spaceNeededBytes"], 300);
  EXPECT_EQ(w["spaceFreeBytes"], 20);
  EXPECT_TRUE(w["spaceTotalBytes"].is_null());  // a volume size that could not be read
  EXPECT_EQ(w["spaceFileNeedBytes"], 0);
  // The text is made by the same function from the same record, so this checks that it is passed
  // on, not how it is worded.
  EXPECT_EQ(w["spaceWaitText"], space_wait_text(ctx->wait));
  {
    std::lock_guard lock(ctx->wait_mutex);
    ctx->wait.total = 250;
  }
  EXPECT_EQ(build("processing")["spaceTotalBytes"], 250);
  EXPECT_EQ(build("done")["phase"], "done");  // only "processing" turns into waiting
  {
    std::lock_guard lock(ctx->wait_mutex);
    // The other fields keep their old numbers, so the nulls below prove that the flag alone
    // decides whether they are shown.
    ctx->wait.waiting = false;
  }
  w = build("processing");
  EXPECT_EQ(w["phase"], "processing");
  // w is not const, so indexing a missing key would insert a null and pass. Asking contains first
  // tells a null value from an absent key.
  EXPECT_TRUE(w.contains("spaceNeededBytes") && w["spaceNeededBytes"].is_null());
  EXPECT_TRUE(w.contains("spaceTotalBytes") && w["spaceTotalBytes"].is_null());
  EXPECT_TRUE(w.contains("spaceWaitText") && w["spaceWaitText"].is_null());
}

class Savings : public RunTest {
 protected:
  // The folder of the savings file, taken from the app's own paths so that tests and code look at
  // the same place.
  fs::path data() { return app_->shell.app().paths.data_dir; }
};

TEST_F(Savings, ReadsOnlyAWellFormedNumberAndRewritesOnlyItsKey) {
  EXPECT_EQ(read_global_savings(app_->shell.app()), 0.0);  // no folder yet
  // Creates the folder and the file, which the next line then reads.
  add_savings(app_->shell.app(), 1.5);
  EXPECT_EQ(read_file(data() / kSavingsFileName), "{\"globalSavingsMB\":1.5}");
  // Any text that is not one whole, valid JSON object with a number under the key reads as 0.
  // Trailing white space is fine, but a trailing letter is not, and a bad byte under another key
  // spoils the whole file.
  const struct {
    std::string text;
    double value;
  } cases[] = {{"{\"globalSavingsMB\":12}", 12.0},
               {"{\"globalSavingsMB\":-3.25,\"other\":1}\n\t ", -3.25},
               {"{\"globalSavingsMB\":1} x", 0},
               {"{\"globalSavingsMB\":null}", 0},
               {"{\"globalSavingsMB\":\"5\"}", 0},
               {"[5]", 0},
               {"\xef\xbb\xbf{\"globalSavingsMB\":4}", 0},  // a byte-order mark is no JSON
               {"{\"globalSavingsMB\":1,\"k\":\"\xff\"}", 0}};
  for (const auto& c : cases) {
    std::ofstream(data() / kSavingsFileName, std::ios::trunc) << c.text;
    EXPECT_EQ(read_savings(data()), c.value) << c.text;
  }
  // The extra key shows what a rewrite does: 2 - 5 gives -3.0, and "x" is gone because the file is
  // written anew with the one key.
  std::ofstream(data() / kSavingsFileName, std::ios::trunc) << "{\"globalSavingsMB\":2,\"x\":1}";
  add_savings(app_->shell.app(), -5);
  EXPECT_EQ(read_file(data() / kSavingsFileName), "{\"globalSavingsMB\":-3.0}");
  // The two commands return the same number, once inside an object and once bare.
  EXPECT_EQ(invoke("get_savings_stats", Json::object()).outcome,
            (Json{{"ok", {{"globalSavingsMB", -3.0}}}}));
  EXPECT_EQ(invoke("get_global_savings", Json::object()).outcome, (Json{{"ok", -3.0}}));
}

TEST_F(Savings, ConcurrentAddsAllCountAndAFailedWriteKeepsTheOldTotal) {
  std::vector<std::thread> adders;
  // 8 threads with 25 adds of 0.5 each make 100. Reading and writing the file must happen as one
  // step, or two threads could start from the same old total and lose an add.
  for (int i = 0; i < 8; ++i)
    adders.emplace_back([&] {
      for (int k = 0; k < 25; ++k) add_savings(app_->shell.app(), 0.5);
    });
  for (auto& t : adders) t.join();
  // Exact comparison works because halves and their sums have exact binary values.
  EXPECT_EQ(read_global_savings(app_->shell.app()), 100.0);

  // A write that cannot put a single byte down, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // afterwards without special rights.
  rlimit none = old;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  add_savings(app_->shell.app(), 7);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The failed write must leave the old file whole, which rules out truncating it in place.
  EXPECT_EQ(read_global_savings(app_->shell.app()), 100.0);
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_EQ(e.path().filename(), kSavingsFileName);  // no temporary file left behind
  // The delta that could not be written goes into the next write that can.
  add_savings(app_->shell.app(), 1);
  // 100 + 7 + 1: the 7 was held in memory and went out together with the 1.
  EXPECT_EQ(read_global_savings(app_->shell.app()), 108.0);
}

// A total the user cannot read (a file root left there) is not replaced by the new delta alone:
// the delta waits, and the total stays.
TEST_F(Savings, AnUnreadableTotalIsNotReplaced) {
  // The test must both create a file that another user cannot read and then become that user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  constexpr uid_t kNobody = 65534;
  // A folder of the other user's, on a path that user can walk.
  char tmpl[] = "/tmp/vortle-savings-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path top = tmpl;
  // mkdtemp creates the folder with mode 0700, which the other user could not enter.
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const fs::path folder = top / "data";
  fs::create_directories(folder);
  std::ofstream(folder / kSavingsFileName) << "{\"globalSavingsMB\":250.5}";
  // Owner-only, and the owner is still root, so the other user cannot read the total.
  ASSERT_EQ(::chmod((folder / kSavingsFileName).c_str(), 0600), 0);
  // The folder itself goes to the other user, who can therefore create and rename files in it.
  // Replacing the total would succeed, so only the code's own check keeps it.
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  // Giving up root cannot be undone within a process, so a child does it and the parent stays able
  // to read the file afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs none of the test framework's cleanup or reporting a
  // second time.
  if (child == 0) {
    // The group has to go first, because after setuid the process may no longer change it. Status
    // 2 marks a failed switch, so it is not taken for a pass.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    add_savings_in(folder, 1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the child really switched user and came back from the add. Otherwise an
  // unchanged file would prove nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(folder / kSavingsFileName), "{\"globalSavingsMB\":250.5}");
  fs::remove_all(top);
}

TEST_F(Savings, QueuedDeltasReachTheFileOnlyWhenStoredAndNoneIsLostToConcurrentStores) {
  queue_savings(app_->shell.app(), 1.25);
  queue_savings(app_->shell.app(), 2);
  // Queueing only keeps the deltas in memory. The file first appears with the store, holding both:
  // 1.25 + 2 = 3.25.
  EXPECT_FALSE(fs::exists(data() / kSavingsFileName));
  store_pending_savings(app_->shell.app());
  EXPECT_EQ(read_file(data() / kSavingsFileName), "{\"globalSavingsMB\":3.25}");

  // Files of two runs queue while both runs' tickers store and a third caller adds directly.
  std::atomic<bool> stop{false};
  // Two threads store without pause, so deltas are constantly taken out while others are being
  // queued.
  std::vector<std::thread> storers;
  for (int i = 0; i < 2; ++i)
    storers.emplace_back([&] {
      while (!stop) store_pending_savings(app_->shell.app());
    });
  std::vector<std::thread> adders;
  // Thread 0 makes a direct add of -1 at every 20th step, 10 times in all. The other 1600 - 10 =
  // 1590 steps queue 0.5 each.
  for (int i = 0; i < 8; ++i)
    adders.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (i == 0 && k % 20 == 0)
          add_savings(app_->shell.app(), -1);
        else
          queue_savings(app_->shell.app(), 0.5);
      }
    });
  for (auto& t : adders) t.join();
  // Set only after all adders are done, so the storers compete with them to the end.
  stop = true;
  for (auto& t : storers) t.join();
  // Deltas queued after the storers' last pass are still in memory, and this writes them out.
  store_pending_savings(app_->shell.app());
  // 3.25 + 795 - 10 = 788.25. All amounts are multiples of a quarter, so the sum is exact in any
  // order and one lost or doubled delta would show.
  EXPECT_EQ(read_global_savings(app_->shell.app()), 3.25 + 1590 * 0.5 - 10);
}

}  // namespace
}  // namespace run_test
