// The long commands over real files: a scan with its streamed estimate and kept list, the estimate
// of a kept list and of paths, and measurements taking turns across the process.
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include "estimate/list_estimate.h"
#include "estimate/sampler.h"
#include "estimate/scan_job.h"
#include "lib/app/dispatcher.h"
#include "lib/app/job_commands.h"
#include "lib/app/task_runtime.h"
#include "measure/measure_command.h"
#include "support/lib_fixture.h"

namespace lib_test {
namespace {

// A few compressible files above the estimate's 4096-byte floor, one incompressible, a small one.
void make_tree(const fs::path& dir) {
  std::string text;
  // Only 97 different lines repeat, so the text compresses well. The loop ends once 200000 bytes
  // are reached, which leaves enough for the 70000-byte cut below.
  for (int i = 0; text.size() < 200000; ++i)
    text += "line " + std::to_string(i % 97) + " of the tree\n";
  write_file(dir / "a/text.txt", text);
  write_file(dir / "a/b/more.txt", text.substr(0, 70000));
  // The fixed seed gives the same bytes in each run, and such noise hardly shrinks under
  // compression.
  std::mt19937 rng(7);
  std::string noise(50000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  write_file(dir / "noise.bin", noise);
  // At 4 bytes this file is counted by a scan but not listed for the estimate, hence the 4 files
  // and 3 listed files expected below.
  write_file(dir / "small.txt", "tiny");
  // Files changed in the last 15 minutes are left alone by the engine, so they would save nothing.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Has to come after all the writes, since each write sets the file's time to now. Two hours is
    // well past the 15 minutes.
    if (e.is_regular_file())
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
}

// The "$channel" strings are placeholders that the headless shell turns into channels;
// channel_records later finds the records by the same argument names.
Json scan_args(const std::string& id, const std::vector<std::string>& paths, Json levels) {
  return {{"scanId", id},
          {"paths", paths},
          {"levels", levels},
          {"onScan", "$channel"},
          {"onEstimate", "$channel"}};
}

// Checks for gaps and repeats as well as order: with first 2, three records must be numbered 2, 3
// and 4.
void expect_rising_seq(const std::vector<Json>& records, std::uint64_t first) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], first + i) << records[i].dump();
  }
}

// These kinds end an estimate's stream. A scan's own last record is "finished", which isn't among
// them.
bool terminal(const Json& r) {
  return r["kind"] == "done" || r["kind"] == "error" || r["kind"] == "cancelled";
}

// GoogleTest builds a new fixture for each test, so a test may add files to its tree without
// affecting the others.
class Jobs : public CommandTest {
 protected:
  void SetUp() override { make_tree(tree.path()); }
  TempDir tree;
};

// Follows the file list through its life: kept after a failed streamed estimate, used by
// estimate_scan, then released.
TEST_F(Jobs, ScanStreamsItsRecordsAndKeepsTheListForALaterEstimate) {
  // Level 11 has no preset: the streamed estimate ends with an error, so the list is kept.
  auto records = app->invoke("start_scan", scan_args("scan-1", {tree.path().string()}, {11}));
  // The estimate's error travels on its own channel, so the command itself still succeeds.
  EXPECT_EQ(outcome(records).line().dump(), R"({"ok":null})");
  auto scan = channel_records(records, "onScan");
  ASSERT_FALSE(scan.empty());
  expect_rising_seq(scan, 1);
  // How many progress records arrive depends on timing, and there may be none; only the last
  // record is different. Writing i + 1 keeps the bound from wrapping below zero.
  for (std::size_t i = 0; i + 1 < scan.size(); ++i) EXPECT_EQ(scan[i]["kind"], "progress");
  const Json& finished = scan.back();
  EXPECT_EQ(finished["scanId"], "scan-1");
  ASSERT_EQ(finished["kind"], "finished");
  const Json& result = finished["result"];
  EXPECT_EQ(result["partial"], false);
  EXPECT_EQ(result["listFiles"], 3);  // small.txt is below the floor
  EXPECT_EQ(result["totals"]["files"], 4);
  EXPECT_EQ(result["estimateSupported"], true);
  ASSERT_EQ(result["roots"].size(), 1u);
  EXPECT_EQ(result["roots"][0]["status"], "complete");

  auto estimate = channel_records(records, "onEstimate");
  // The error is the only record and takes number 1, so the next estimate of this scan starts at
  // 2.
  ASSERT_EQ(estimate.size(), 1u);
  EXPECT_EQ(estimate[0].dump(),
            R"({"scanId":"scan-1","seq":1,"kind":"error","message":"no race level 11"})");
  ASSERT_TRUE(app->state.current_scan.slot && app->state.current_scan.slot->stored_list);

  // The kept list is estimated without a walk; its records go on from the scan's seq.
  auto again = app->invoke("estimate_scan",
                           {{"scanId", "scan-1"}, {"levels", {3, 9}}, {"onEstimate", "$channel"}});
  EXPECT_EQ(outcome(again).line().dump(), R"({"ok":null})");
  auto kinds = channel_records(again, "onEstimate");
  ASSERT_EQ(kinds.size(), 4u);
  // The numbers are walked 2, level 3, level 4 and done 5: a later estimate of the same scan
  // continues the count instead of restarting it.
  expect_rising_seq(kinds, 2);
  EXPECT_EQ(kinds[0]["kind"], "walked");
  EXPECT_EQ(kinds[0]["files"], 3);
  EXPECT_EQ(kinds[1]["kind"], "level");
  EXPECT_EQ(kinds[1]["level"], 3);
  EXPECT_EQ(kinds[2]["level"], 9);
  EXPECT_GT(kinds[2]["savedBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(kinds[3]["kind"], "done");

  // A finished estimate releases the list.
  EXPECT_EQ(
      outcome(app->invoke("estimate_scan",
                          {{"scanId", "scan-1"}, {"levels", {9}}, {"onEstimate", "$channel"}}))
          .line()
          .dump(),
      R"({"error":"This scan's file list is no longer loaded. Scan again to estimate."})");
}

// The counterpart of the test above: level 9 has a preset, so the streamed estimate ends with
// "done" and there is no reason to keep the list.
TEST_F(Jobs, ACompletedStreamedEstimateKeepsNoList) {
  auto records = app->invoke("start_scan", scan_args("scan-2", {tree.path().string()}, {9}));
  auto estimate = channel_records(records, "onEstimate");
  ASSERT_FALSE(estimate.empty());
  expect_rising_seq(estimate, 1);
  // Counting over the whole stream and then checking the last record proves that exactly one
  // record ends it and that nothing follows.
  int terminals = 0;
  for (const auto& r : estimate) terminals += terminal(r);
  EXPECT_EQ(terminals, 1);
  EXPECT_EQ(estimate.back()["kind"], "done");
  ASSERT_TRUE(app->state.current_scan.slot);
  EXPECT_FALSE(app->state.current_scan.slot->stored_list);
  // The refusal is the same as for a scan id that was never known.
  EXPECT_EQ(
      outcome(app->invoke("estimate_scan",
                          {{"scanId", "scan-2"}, {"levels", {9}}, {"onEstimate", "$channel"}}))
          .value,
      vortle::app::kListGoneText);

  // A new scan stops the old one's walk and estimate and takes the slot.
  auto old_stop = app->state.current_scan.slot->stop_flag;
  // Both flags are taken out before the next call, because the new scan replaces the slot that
  // holds them.
  auto old_estimate = app->state.current_scan.slot->estimate_flag;
  auto empty = app->invoke("start_scan", scan_args("scan-3", {}, Json::array()));
  EXPECT_TRUE(old_stop->load());
  EXPECT_TRUE(old_estimate->load());
  EXPECT_EQ(app->state.current_scan.slot->scan_id, "scan-3");
  // No roots: no progress, the finished record has seq 1 and zero totals.
  auto scan = channel_records(empty, "onScan");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["seq"], 1);
  // Without roots the result is an empty array, not null.
  EXPECT_EQ(scan[0]["result"]["roots"], Json::array());
  EXPECT_EQ(scan[0]["result"]["totals"]["files"], 0);
  EXPECT_EQ(scan[0]["result"]["listBytes"], 0);
}

// The job itself with its flags set before the walk: a stopped walk still sends its finished
// record; a stopped estimate ends cancelled.
TEST_F(Jobs, StopAndAbortFlagsOfTheScanJob) {
  // In the first row the stopped walk leaves the root "notScanned" and the result partial, yet the
  // estimate still ends with "done". In the second the walk completes and only the estimate is
  // cancelled.
  struct Case {
    bool stop, abort;
    const char* root_status;
    const char* last_kind;
  } cases[] = {{true, false, "notScanned", "done"}, {false, true, "complete", "cancelled"}};
  for (const Case& c : cases) {
    // Guards both vectors, as the job may call its two callbacks from different threads.
    std::mutex m;
    std::vector<Json> scan, estimate;
    vortle::estimate::EstimateSink sink(std::make_shared<std::atomic<std::uint64_t>>(0),
                                        [&](const std::string& j) {
                                          std::lock_guard g(m);
                                          estimate.push_back(Json::parse(j));
                                          return true;
                                        });
    // Both flags have their value before the job starts, so the outcome doesn't depend on how fast
    // the walk is.
    std::atomic<bool> stop{c.stop}, abort{c.abort};
    auto job = vortle::estimate::run_start_scan(
        "s", {tree.path().string()}, {9}, sink,
        [&](const std::string& j) {
          std::lock_guard g(m);
          scan.push_back(Json::parse(j));
        },
        stop, abort, false);
    ASSERT_FALSE(scan.empty());
    EXPECT_EQ(scan.back()["kind"], "finished");
    // Only the stop flag makes a result partial; aborting the estimate doesn't.
    EXPECT_EQ(scan.back()["result"]["partial"], c.stop);
    EXPECT_EQ(scan.back()["result"]["roots"][0]["status"], c.root_status);
    ASSERT_FALSE(estimate.empty());
    EXPECT_EQ(estimate.back()["kind"], c.last_kind);
    // The conversion to std::string makes this compare text; two char pointers would be compared
    // by address.
    EXPECT_EQ(job.estimate_done, std::string(c.last_kind) == "done");
  }
}

// A channel whose sends all fail, as one to a page that has gone away may.
class FailingChannel final : public vortle::app::Channel {
 public:
  // Counts before throwing, so the attempts show how far a job went on although nothing arrived.
  void send(const Json&) override {
    ++attempts;
    throw std::runtime_error("the page is gone");
  }
  // Atomic because jobs may send from several threads at once.
  std::atomic<int> attempts{0};
};

// Calls a command with every channel argument failing, and answers its outcome.
Json invoke_with_failing_channels(vortle::app::HeadlessApp& app, const std::string& command,
                                  Json args, const std::shared_ptr<FailingChannel>& channel) {
  // Collects answers in a list instead of keeping the last one, so that a command answering twice
  // is noticed.
  struct Answer final : vortle::app::Responder {
    void resolve(const Json& v) override { add(Json{{"ok", v}}); }
    void reject(const Json& v) override { add(Json{{"error", v}}); }
    void add(Json j) {
      // The answer may come from a task's thread while the test's thread waits on the same list.
      std::lock_guard g(m);
      answers.push_back(std::move(j));
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> answers;
  };
  auto answer = std::make_shared<Answer>();
  vortle::app::Invocation inv;
  inv.command = command;
  // No shell replaces the placeholders here, so each one becomes a channel reference by hand. The
  // loop's value refers into args, so the assignment changes args itself.
  for (auto& [key, value] : args.items()) {
    if (value == "$channel") value = Json{{"__channel__", 0}};
  }
  inv.payload = std::move(args);
  // Every reference leads to the same failing channel. The lambda holds its own shared pointer, so
  // the channel lives as long as the invocation does.
  inv.channel_of = [channel](const Json&) -> vortle::app::ChannelPtr { return channel; };
  inv.responder = answer;
  EXPECT_TRUE(vortle::app::dispatch_command(std::move(inv), app.managed));
  std::unique_lock g(answer->m);
  // The predicate covers an answer that came before the wait began. After 60 seconds the wait
  // gives up and the size check below fails, so a command that never answers can't hang the run.
  answer->cv.wait_for(g, std::chrono::seconds(60), [&] { return !answer->answers.empty(); });
  // The mutex must be free during the pause, or a second answer would block on it and go
  // uncounted.
  g.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second answer
  g.lock();
  EXPECT_EQ(answer->answers.size(), 1u) << command;
  // With no answer this returns a null value, which can't equal the expected outcome, so the
  // caller's check fails as well.
  return answer->answers.empty() ? Json() : answer->answers.front();
}

// A failed send is ignored by every job: each still runs to its end, answers once, and leaves the
// application state as a run whose records all arrived would.
TEST_F(Jobs, FailedSendsEndNoJob) {
  const std::string root = tree.path().string();
  auto channel = std::make_shared<FailingChannel>();
  const Json ok{{"ok", nullptr}};
  auto call = [&](const std::string& command, Json args) {
    return invoke_with_failing_channels(*app, command, std::move(args), channel);
  };
  // Level 11 ends the streamed estimate with an error, so the scan keeps its list.
  EXPECT_EQ(call("start_scan", scan_args("scan-f", {root}, {11})), ok);
  // The lines below dereference the slot, so the test has to stop here without one.
  ASSERT_TRUE(app->state.current_scan.slot);
  EXPECT_TRUE(app->state.current_scan.slot->stored_list);
  Json estimate{{"scanId", "scan-f"}, {"levels", {9}}, {"onEstimate", "$channel"}};
  EXPECT_EQ(call("estimate_scan", estimate), ok);
  EXPECT_FALSE(app->state.current_scan.slot->stored_list);  // that estimate ended with done
  Json levels{{"paths", {root}}, {"levels", {9}}, {"onEvent", "$channel"}};
  EXPECT_EQ(call("estimate_levels", levels), ok);
  // An empty flag means that the command removed its own entry at the end, although its sends
  // threw.
  EXPECT_FALSE(app->state.estimate_cancel.flag);
  // The same root is given twice, so the batch has a second measurement to go on to after the
  // first failed send.
  Json measure{{"measureId", "m"}, {"paths", {root, root}}, {"onMeasured", "$channel"}};
  EXPECT_EQ(call("measure_paths", measure), ok);
  EXPECT_EQ(vortle::measure::running_measurements(), 0u);
  // A full run makes at least ten attempts: 2 for the scan and its estimate, 3 for estimate_scan,
  // 3 for estimate_levels and 2 for the measurements. Giving up each stream at its first failure
  // would make about five.
  EXPECT_GT(channel->attempts.load(), 8);
}

// At this level an exception from emit isn't swallowed as a failed send is in the commands above;
// it has to come out of estimate_file_list in the calling thread, where it can be caught.
TEST_F(Jobs, AFailureBesideThePhotoEstimateReachesTheCaller) {
  const auto options = vortle::brimfold::level_options(9, false);
  std::atomic<bool> cancel{false};
  vortle::scan::WalkProgress progress;
  const auto list =
      vortle::scan::walk_paths({tree.path().string()},
                               vortle::estimate::estimate_filter_owned(options), cancel, progress)
          .list;
  // Both image tools are a program that only fails, so the test needs no real ones installed.
  const auto config = vortle::estimate::make_estimate_config(
      false, vortle::images::ImageTools{"/bin/false", "/bin/false"});
  std::vector<std::string> kinds;
  auto emit = [&](vortle::estimate::EstimateEvent e) {
    // The name is stored before the throw, so the event that failed is in the list too.
    kinds.emplace_back(vortle::estimate::event_kind_name(e));
    if (kinds.back() == "level") throw std::runtime_error("the page is gone");
  };
  EXPECT_THROW(vortle::estimate::estimate_file_list(list, config, {9}, cancel, emit),
               std::runtime_error);
  // After the failure nothing more is emitted, neither "done" nor "error".
  EXPECT_EQ(kinds, (std::vector<std::string>{"walked", "level"}));
}

// Runs the ticker in its own thread, waits for three records, then ends it through the shared
// state.
TEST(ScanProgress, ARecordEveryTickUntilFinished) {
  vortle::estimate::ScanProgressState state;
  vortle::scan::WalkProgress progress;
  // Set before the thread starts, so each record reports the same figures and the first can be
  // compared in full.
  progress.files = 5;
  progress.rootIndex = 2;
  std::vector<Json> sent;
  vortle::estimate::ScanEventSink sink(
      [&](const std::string& j) { sent.push_back(Json::parse(j)); });
  std::thread ticker([&] {
    vortle::estimate::run_scan_progress(state, std::chrono::milliseconds(20), progress, sink, "s");
  });
  // Looks every 5 ms for at most 2.5 seconds or so, while three ticks of 20 ms need about 60 ms. A
  // ticker that sends nothing thus fails the size check instead of hanging the test.
  for (int i = 0; i < 500; ++i) {
    {
      // The ticker's sends fill the vector, so it is read under the sink's own lock until the
      // thread has been joined.
      std::lock_guard g(sink.lock);
      if (sent.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before the join, since the ticker runs until it is told to finish and the join
  // would otherwise wait forever.
  vortle::estimate::finish_scan_progress(state);
  ticker.join();
  ASSERT_GE(sent.size(), 3u);
  // The root index and file count are the values set above; bytes and errors were never changed.
  EXPECT_EQ(
      sent[0].dump(),
      R"({"scanId":"s","seq":1,"kind":"progress","rootIndex":2,"files":5,"bytes":0,"errors":0})");
  expect_rising_seq(sent, 1);
}

TEST(ScanProgress, AFailedSendDoesNotEndTheTicker) {
  vortle::estimate::ScanProgressState state;
  vortle::scan::WalkProgress progress;
  std::vector<Json> sent;
  int attempts = 0;
  vortle::estimate::ScanEventSink sink([&](const std::string& j) {
    // Only the first send throws. It uses up number 1 and is lost, so the first record kept has
    // number 2.
    if (++attempts == 1) throw std::runtime_error("the page is gone");
    sent.push_back(Json::parse(j));
  });
  std::thread ticker([&] {
    vortle::estimate::run_scan_progress(state, std::chrono::milliseconds(10), progress, sink, "s");
  });
  // Waits for two received records, which takes three attempts.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(sink.lock);
      if (sent.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  vortle::estimate::finish_scan_progress(state);
  ticker.join();
  ASSERT_GE(sent.size(), 2u);
  expect_rising_seq(sent, 2);  // the record whose send failed kept its number
}

TEST_F(Jobs, EstimateLevelsSendsItsRecordsInOrder) {
  // Without paths there is still a level record, and without levels only "walked" and "done". In
  // the last row the missing path doesn't end the run; level 11 does, after level 9 has been
  // reported, and "error" takes the place of "done".
  struct Case {
    std::vector<std::string> paths;
    Json levels;
    std::vector<std::string> kinds;
  } cases[] = {
      {{tree.path().string()}, {3, 7, 9}, {"walked", "level", "level", "level", "done"}},
      {{}, {9}, {"walked", "level", "done"}},
      {{tree.path().string()}, Json::array(), {"walked", "done"}},
      {{tree.path().string(), (tree.path() / "missing").string()},
       {9, 11},
       {"walked", "level", "error"}},
  };
  for (const Case& c : cases) {
    auto records = app->invoke("estimate_levels",
                               {{"paths", c.paths}, {"levels", c.levels}, {"onEvent", "$channel"}});
    EXPECT_EQ(outcome(records).line().dump(), R"({"ok":null})");  // never a rejection
    std::vector<std::string> kinds;
    for (const auto& r : channel_records(records, "onEvent")) kinds.push_back(r["kind"]);
    EXPECT_EQ(kinds, c.kinds) << c.levels.dump();
    auto events = channel_records(records, "onEvent");
    // Nothing to read gives zeros and not an error, even for the level record.
    if (c.paths.empty()) {
      EXPECT_EQ(events[0].dump(), R"({"kind":"walked","files":0,"eligibleBytes":0})");
      EXPECT_EQ(events[1]["savedBytes"], 0);
    } else {
      // The missing path adds nothing, so each of the other rows lists the same three files.
      EXPECT_EQ(events[0]["files"], 3);
    }
  }
  EXPECT_FALSE(app->state.estimate_cancel.flag);  // each call cleared its own flag
}

// The planted flag plays the part of an estimate still running. The new call must raise it, put
// its own flag in its place and leave the entry empty at the end.
TEST_F(Jobs, EstimateLevelsStopsTheEstimateBeforeIt) {
  auto older = vortle::app::make_flag();
  app->state.estimate_cancel.flag = older;
  // An explicit null for recompress is accepted just as leaving it out is in the other calls.
  app->invoke("estimate_levels", {{"paths", Json::array()},
                                  {"levels", Json::array()},
                                  {"recompress", nullptr},
                                  {"onEvent", "$channel"}});
  EXPECT_TRUE(older->load());
  EXPECT_FALSE(app->state.estimate_cancel.flag);
}

TEST_F(Jobs, MeasurePathsOnePathAtATime) {
  // The sizes add up to 60 bytes in 3 files. The folder sub is measured again as a path of its own
  // and gives 30, so overlapping paths are counted independently.
  write_file(tree.path() / "m/x", std::string(10, 'x'));
  write_file(tree.path() / "m/y", std::string(20, 'y'));
  write_file(tree.path() / "m/sub/z", std::string(30, 'z'));
  // The link points to a 10-byte file but must report 0 bytes: a link given as a path is skipped,
  // not followed.
  fs::create_symlink(tree.path() / "m/x", tree.path() / "link");
  const std::string m = (tree.path() / "m").string();
  auto records = app->invoke(
      "measure_paths",
      {{"measureId", "batch"},
       {"paths", {m, (tree.path() / "gone").string(), (tree.path() / "link").string(), m + "/sub"}},
       {"onMeasured", "$channel"}});
  EXPECT_EQ(outcome(records).line().dump(), R"({"ok":null})");
  // Comparing the dumped records fixes their keys and key order, and that they come in the order
  // of the paths.
  std::vector<std::string> got;
  for (const auto& r : channel_records(records, "onMeasured")) got.push_back(r.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"path":")" + m + R"(","bytes":60,"files":3,"status":"complete"})",
                     R"({"path":")" + (tree.path() / "gone").string() +
                         R"(","bytes":0,"files":0,"status":"failed",)"
                         R"j("message":"No such file or directory (os error 2)"})j",
                     R"({"path":")" + (tree.path() / "link").string() +
                         R"(","bytes":0,"files":0,"status":"skipped",)"
                         R"("message":"A symbolic link, which the scan doesn't follow."})",
                     R"({"path":")" + m + R"(/sub","bytes":30,"files":1,"status":"complete"})"}));
  EXPECT_EQ(vortle::measure::running_measurements(), 0u);

  // A cancelled measurement sends nothing more.
  std::atomic<bool> cancelled{true};
  int sent = 0;
  // The flag is already set, so not even the first path gives a record.
  vortle::measure::run_measure_paths({m}, cancelled, [&](const std::string&) { ++sent; });
  EXPECT_EQ(sent, 0);

  // Two batches at once never measure at the same time: each record is sent while its path holds
  // the process-wide turn, so the senders' busy spans cannot overlap.
  std::mutex lock;
  // The old value of inside is what is tested: the first sender finds 0 and adds nothing, while
  // one entering during that time finds 1 and counts an overlap.
  int inside = 0, overlaps = 0;
  auto slow = [&](const std::string&) {
    {
      // Held only while counting. Keeping it through the sleep would make the senders take turns
      // by itself and hide an overlap.
      std::lock_guard g(lock);
      overlaps += inside++ > 0;
    }
    // Stretches each send so that two batches without turns would almost surely meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard g(lock);
    --inside;
  };
  std::atomic<bool> never{false};
  // Each batch has three paths, so the turn has to pass between them while both still have work.
  // The join comes before the count is read.
  std::thread other([&] { vortle::measure::run_measure_paths({m, m, m}, never, slow); });
  vortle::measure::run_measure_paths({m, m, m}, never, slow);
  other.join();
  EXPECT_EQ(overlaps, 0);
}

// A root still relative after the home-folder expansion fails on its own in each of the three
// commands; the other roots of the batch are measured, scanned and estimated as usual. The
// working folder holds a tree under the relative names, which none of them may walk.
TEST_F(Jobs, ARelativeRootFailsAloneInEveryBatch) {
  TempDir cwd;
  make_tree(cwd.path() / "rel");
  const fs::path home_dir = env().home / "batch";  // "~/batch" under the test's HOME
  make_tree(home_dir);
  // The working folder belongs to the whole process, so it is put back even when an assertion
  // leaves the test early. Being declared after cwd, this object is destroyed first, and the
  // process has left the temporary folder before that is deleted.
  struct Restore {
    fs::path cwd = fs::current_path();
    fs::path home_dir;
    ~Restore() {
      fs::current_path(cwd);
      // This tree lies under HOME and not in a TempDir of its own, so it is removed here.
      fs::remove_all(home_dir);
    }
  } restore{fs::current_path(), home_dir};
  fs::current_path(cwd.path());

  const std::string abs = tree.path().string();
  // The length is given because the literal would otherwise end at its first character. Cut at the
  // NUL the path would name the existing tree, so it must be refused and not shortened.
  const std::string nul = abs + std::string("\0x", 2);
  const std::string refused_rel =
      R"(Refusing the relative path "rel": give the full path of each item.)";
  auto relative = [](const std::string& p) {
    return "Refusing the relative path \"" + p + "\": give the full path of each item.";
  };
  const std::string nul_text =
      "Refusing a path with a NUL character in it: give the full path of each item.";
  // An empty message marks a root that is expected to succeed, and the checks below branch on
  // that.
  struct Root {
    std::string path;
    const char* status;  // "complete" roots hold the 4 files of make_tree, 3 of them eligible
    std::string message;
  };
  // Refused roots stand before, after and between good ones, so position doesn't matter. A bare
  // "~" isn't expanded and counts as relative, while "~/batch" becomes a full path. The empty path
  // is refused as relative too.
  const std::vector<std::vector<Root>> cases = {
      {{"rel", "failed", refused_rel}, {abs, "complete", ""}},
      {{abs, "complete", ""},
       {"~", "failed", relative("~")},
       {"./rel", "failed", relative("./rel")}},
      {{"", "failed", relative("")}, {"~/batch", "complete", ""}},
      {{nul, "failed", nul_text}, {"rel/a", "failed", relative("rel/a")}, {abs, "complete", ""}},
  };
  int n = 0;
  for (const auto& roots : cases) {
    std::vector<std::string> paths;
    std::uint64_t complete = 0;
    for (const Root& r : roots) {
      paths.push_back(r.path);
      // Adds 1 for each root expected to succeed. Each row has one such root, so the scan must
      // list 3 files and count 4.
      complete += std::string_view(r.status) == "complete";
    }
    // Names the row in any failure message of this pass.
    SCOPED_TRACE(Json(paths).dump());

    auto measured = app->invoke(
        "measure_paths", {{"measureId", "batch"}, {"paths", paths}, {"onMeasured", "$channel"}});
    EXPECT_EQ(outcome(measured).line().dump(), R"({"ok":null})");
    auto records = channel_records(measured, "onMeasured");
    // The records are indexed alongside the roots below, so the counts have to match first.
    ASSERT_EQ(records.size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // The path comes back as it was given: "~/batch" isn't reported in its expanded form.
      EXPECT_EQ(records[i]["path"], roots[i].path);
      EXPECT_EQ(records[i]["status"], roots[i].status);
      EXPECT_EQ(records[i]["files"], roots[i].message.empty() ? 4 : 0);
    }

    // Each row scans under a new id, from "mixed-1" on. No levels are asked for, as only the walk
    // matters here.
    auto scanned =
        app->invoke("start_scan", scan_args("mixed-" + std::to_string(++n), paths, Json::array()));
    EXPECT_EQ(outcome(scanned).line().dump(), R"({"ok":null})");
    auto scan = channel_records(scanned, "onScan");
    ASSERT_FALSE(scan.empty());
    const Json& result = scan.back()["result"];
    ASSERT_EQ(result["roots"].size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const Json& r = result["roots"][i];
      EXPECT_EQ(r["path"], roots[i].path);
      EXPECT_EQ(r["status"], roots[i].status);
      if (roots[i].message.empty()) {
        EXPECT_EQ(r["message"], nullptr);
        EXPECT_EQ(r["files"], 4);
      } else {
        EXPECT_EQ(r["message"], roots[i].message);
        EXPECT_EQ(r["files"], 0);
        // A refusal counts as one error of the root, and the scanned path stays null because no
        // walk began.
        EXPECT_EQ(r["otherErrors"], 1);
        EXPECT_EQ(r["scannedPath"], nullptr);
      }
    }
    EXPECT_EQ(result["listFiles"], 3 * complete);
    EXPECT_EQ(result["totals"]["files"], 4 * complete);

    auto estimated = app->invoke(
        "estimate_levels", {{"paths", paths}, {"levels", Json::array()}, {"onEvent", "$channel"}});
    EXPECT_EQ(outcome(estimated).line().dump(), R"({"ok":null})");
    auto events = channel_records(estimated, "onEvent");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "walked");
    EXPECT_EQ(events.front()["files"], 3 * complete);
    // Refused roots don't turn the estimate into an error; it still ends normally over the files
    // of the others.
    EXPECT_EQ(events.back()["kind"], "done");
  }
}

TEST(TaskRuntime, TasksThatWaitForEachOtherAllRun) {
  // Every task waits until all of them have started, as a body waits for a job it queued; a pool
  // of fixed size below the count would stall here.
  constexpr int kTasks = 24;
  // One condition variable serves both counts: the tasks wait for started, the test for met. That
  // is why notify_all is used throughout, since waking a single waiter could pick the wrong one.
  struct Barrier {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, met = 0;
  };
  auto b = std::make_shared<Barrier>();  // tasks may outlive a failed test
  for (int i = 0; i < kTasks; ++i) {
    vortle::app::spawn_task([b] {
      std::unique_lock g(b->m);
      ++b->started;
      b->cv.notify_all();
      // Waiting releases the mutex, which lets the remaining tasks enter and count themselves. A
      // task that times out after 20 seconds isn't added to met.
      if (b->cv.wait_for(g, std::chrono::seconds(20), [&] { return b->started == kTasks; })) {
        ++b->met;
      }
      // Wakes the test's thread, which waits for the last task to be counted.
      b->cv.notify_all();
    });
  }
  std::unique_lock g(b->m);
  // Waits longer than the tasks' own 20 seconds, so a stalled runtime shows up as a count below 24
  // and not as a hang.
  b->cv.wait_for(g, std::chrono::seconds(30), [&] { return b->met == kTasks; });
  EXPECT_EQ(b->met, kTasks);
}

}  // namespace
}  // namespace lib_test
