// Pausing, aborting and superseding a run, and the space gate inside real runs.
#include <sys/mount.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "brimfold/src/engine.h"
#include "run_fixture.h"
#include "system_folder_run.h"

namespace run_test {
namespace {

using namespace vortle::app;
using namespace std::chrono_literals;
using vortle::brimfold::EngineStep;

// Waits until `done` holds; false only after a bound far beyond any machine's slowness, so that a
// verdict never rests on how fast a loaded machine gets there.
template <class Pred>
bool eventually(Pred done) {
  const auto bound = std::chrono::steady_clock::now() + 300s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RunControl : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    for (int i = 0; i < 5; ++i) {
      const fs::path p = root_ / "d" / ("f" + std::to_string(i));
      write_old(p, compressible(400000, i));
      files_.push_back(p.string());
    }
    env_.permits = 1;
  }
  void TearDown() override {
    vortle::brimfold::set_step_hook_for_testing({});
    RunTest::TearDown();
  }
  // Records every compression start; `on_start` runs with the number of starts so far.
  void watch(std::function<void(std::size_t)> on_start) {
    vortle::brimfold::set_step_hook_for_testing(
        [this, on_start](EngineStep s, const std::string& p) {
          if (s != EngineStep::BeforeOpen) return;
          std::size_t n;
          {
            std::lock_guard lock(mutex_);
            started_.push_back(p);
            n = started_.size();
          }
          on_start(n);
        });
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }
  std::expected<ProcessSummary, std::string> run(const std::string& dir) {
    return run_process(app_->shell, {dir}, "compress", parsed_options(), app_->state, env_);
  }

  std::vector<std::string> files_;
  RunEnvironment env_;
  std::mutex mutex_;
  std::vector<std::string> started_;
};

TEST_F(RunControl, PauseHoldsNewStartsAndResumingKeepsTheListOrder) {
  watch([this](std::size_t n) {
    if (n == 1) app_->state.paused = true;
  });
  std::thread runner([&] { EXPECT_TRUE(run((root_ / "d").string()).has_value()); });
  while (started() == 0) std::this_thread::sleep_for(10ms);
  // The pass that was already waiting for the permit may still start one more file (on a loaded
  // machine only once the first has finished); nothing after it starts while paused.
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(started(), 2u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(started(), 2u);
  EXPECT_LT(started(), files_.size());
  app_->state.paused = false;
  runner.join();
  EXPECT_EQ(started_, files_);
}

TEST_F(RunControl, AbortStartsNoNewFileAndTheRunEnds) {
  watch([this](std::size_t n) {
    if (n == 2) invoke("abort_process", Json::object());
  });
  auto r = run((root_ / "d").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(started(), 2u);
  const auto events = app_->shell.take_events();
  const Json& done = events.back().second;
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["compressedCount"], 1);  // the second file was cancelled in flight
  EXPECT_LT(done["bytesDone"], done["bytesTotal"]);
  for (std::size_t i = 2; i < files_.size(); ++i)
    EXPECT_FALSE(is_transparently_compressed(files_[i]));
  EXPECT_EQ(r->to_json()["isCompressed"], true);
}

TEST_F(RunControl, SupersededRunFinishesItsFileAndStartsNothingMore) {
  fs::create_directories(root_ / "empty");
  watch([this](std::size_t n) {
    if (n != 1) return;
    RunEnvironment other;
    EXPECT_TRUE(run_process(app_->shell, {(root_ / "empty").string()}, "compress", parsed_options(),
                            app_->state, other)
                    .has_value());
  });
  auto r = run((root_ / "d").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(started(), 1u);
  EXPECT_TRUE(is_transparently_compressed(files_[0]));  // no cancel flag: it finished
  const auto events = app_->shell.take_events();
  const Json& done = events.back().second;
  EXPECT_EQ(done["totalFiles"], 5);
  EXPECT_EQ(done["compressedCount"], 1);
  EXPECT_EQ(done["bytesDone"], 400000);  // computed, not the total
  std::lock_guard lock(app_->state.process_run.mutex);
  EXPECT_EQ(app_->state.process_run.job, nullptr);
}

TEST_F(RunControl, TwoRunsAtOnceAddUpInTheStoredTotalWhenTheyAnswer) {
  for (int i = 0; i < 3; ++i)
    write_old(root_ / "e" / ("g" + std::to_string(i)), compressible(300000, 10 + i));
  std::uint64_t inner_saved = 0;
  watch([&](std::size_t n) {
    if (n != 1) return;
    // A second run comes while the first one's file is in flight, and answers first.
    RunEnvironment other;
    other.permits = 2;
    auto inner = run_process(app_->shell, {(root_ / "e").string()}, "compress", parsed_options(),
                             app_->state, other);
    ASSERT_TRUE(inner.has_value());
    inner_saved = inner->originalSize - inner->compressedSize;
    EXPECT_NEAR(stored_savings(), inner_saved / 1048576.0, 1e-9);
  });
  auto r = run((root_ / "d").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(inner_saved, 0u);
  EXPECT_GT(r->originalSize, r->compressedSize);
  EXPECT_NEAR(stored_savings(), (inner_saved + r->originalSize - r->compressedSize) / 1048576.0,
              1e-9);
}

TEST_F(RunControl, TasksThatTakeTheirNextFileStartEveryFileOnceInListOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 24; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%02d", i);
    write_old(root_ / "many" / name, compressible(30000, 100 + i));
    many.push_back((root_ / "many" / name).string());
  }
  std::vector<std::size_t> positions;  // list position of each start, in start order
  watch([&](std::size_t) {});
  env_.permits = 4;
  auto r = run((root_ / "many").string());
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  ASSERT_EQ(started.size(), many.size());
  for (const auto& p : started)
    positions.push_back(std::find(many.begin(), many.end(), p) - many.begin());
  // Four at a time: a file starts at most three places before its turn.
  for (std::size_t k = 0; k < positions.size(); ++k) EXPECT_LE(positions[k], k + 3) << k;
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, many);
  const Json done = app_->shell.take_events().back().second;
  EXPECT_EQ(done["compressedCount"], 24);
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
}

TEST_F(RunControl, FileWhoseWorkThrowsCountsAsFailedAndTheRunGoesOn) {
  vortle::brimfold::set_step_hook_for_testing([this](EngineStep s, const std::string& p) {
    if (s == EngineStep::BeforeOpen && p == files_[1]) throw std::runtime_error("injected");
  });
  env_.permits = 2;
  auto r = run((root_ / "d").string());
  ASSERT_TRUE(r.has_value());
  const Json done = app_->shell.take_events().back().second;
  EXPECT_EQ(done["failedCount"], 1);
  EXPECT_EQ(done["compressedCount"], 4);
  EXPECT_EQ(read_file(files_[1]), compressible(400000, 1));
}

TEST_F(RunControl, RunThatBreaksDownEndsItsStartedFileClearsItsSlotAndFails) {
  // The scheduling breaks down after the first start (here the clock fails): the run must not
  // take the process down, and ends as any run does before it reports the failure.
  std::atomic<int> calls{0};
  env_.now = [&] {
    if (++calls > 1) throw std::runtime_error("clock failed");
    return vortle::space_gate::Clock::now();
  };
  auto r = run((root_ / "d").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the run stopped: clock failed");
  const auto events = app_->shell.take_events();
  const Json& done = events.back().second;
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["compressedCount"], 1);
  EXPECT_TRUE(is_transparently_compressed(files_[0]));
  EXPECT_EQ(read_file(files_[0]), compressible(400000, 0));
  for (std::size_t i = 1; i < files_.size(); ++i)
    EXPECT_FALSE(is_transparently_compressed(files_[i]));
  std::lock_guard lock(app_->state.process_run.mutex);
  EXPECT_EQ(app_->state.process_run.job, nullptr);
}

// A loop-mounted ext4 volume small enough to run full.
class SmallVolume : public LoopVolumeRun<48> {};

TEST_F(SmallVolume, FullVolumeDefersAFileAndForcesTheSmallestThroughWithNothingLost) {
  const std::string big = compressible(8 << 20, 1), small = compressible(1 << 20, 2);
  write_old(mnt_ / "data" / "a.txt", big);
  write_old(mnt_ / "data" / "b.txt", small);
  // Fill the volume up to about 1 MiB: too little to stage a.txt, enough for b.txt.
  {
    std::ofstream fill(mnt_ / "fill", std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (vortle::space_gate::volume_space((mnt_ / "fill").string()).value().free > (2u << 20) &&
           fill)
      fill.write(block.data(), block.size()), fill.flush();
  }
  std::mutex m;
  std::vector<std::string> lines;
  RunEnvironment env;
  env.permits = 1;
  env.diagnostic = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
    if (line.starts_with("Out of space at")) fs::remove(mnt_ / "fill");
  };
  // Level 1: the gate's decisions do not depend on the level, and level 9 over 8 MiB takes
  // minutes under the sanitizers on a loaded machine.
  auto r = run_process(app_->shell, {(mnt_ / "data").string()}, "compress", parsed_options(1),
                       app_->state, env);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Out of space at " + (mnt_ / "data" / "a.txt").string() + ": deferred, retrying\n");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("Space is back"); }),
            lines.end());
  EXPECT_EQ(read_file(mnt_ / "data" / "a.txt"), big);
  EXPECT_EQ(read_file(mnt_ / "data" / "b.txt"), small);
  EXPECT_TRUE(is_transparently_compressed((mnt_ / "data" / "a.txt").string()));
  EXPECT_TRUE(is_transparently_compressed((mnt_ / "data" / "b.txt").string()));
  const Json done = app_->shell.take_events().back().second;
  EXPECT_EQ(done["compressedCount"], 2);
  EXPECT_EQ(done["failedCount"], 0);
}

// The bytes a run shows as done while its only file waits for space: a deferred file gives back
// what it counted, whether the engine counted it (an in-process compress) or the run counted its
// size (a restore).
TEST_F(SmallVolume, DeferredFileGivesBackTheBytesItCounted) {
  const std::string big = compressible(4 << 20, 1);
  const fs::path file = mnt_ / "data" / "a.txt";
  struct Case {
    const char* mode;
  };
  for (const Case c : {Case{"compress"}, Case{"restore"}}) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(mnt_ / "data");
    write_old(file, big);
    if (std::string(c.mode) == "restore") {
      ASSERT_TRUE(run_process(app_->shell, {(mnt_ / "data").string()}, "compress",
                              parsed_options(1), app_->state)
                      .has_value());
      ASSERT_TRUE(is_transparently_compressed(file.string()));
    }
    {
      std::ofstream fill(mnt_ / "fill", std::ios::binary);
      const std::string block(1 << 20, 'x');
      while (vortle::space_gate::volume_space((mnt_ / "fill").string()).value().free > (2u << 20) &&
             fill)
        fill.write(block.data(), block.size()), fill.flush();
    }
    std::vector<std::uint64_t> counted;  // at each lack of space
    RunEnvironment env;
    env.permits = 1;
    env.diagnostic = [&](const std::string& line) {
      if (!line.starts_with("Out of space at")) return;
      {
        std::lock_guard lock(app_->state.process_run.mutex);
        const auto* ctx = static_cast<const RunContext*>(app_->state.process_run.job.get());
        counted.push_back(ctx->bytes_passed.load() + ctx->progress->bytes_done.load());
      }
      fs::remove(mnt_ / "fill");
    };
    auto r = run_process(app_->shell, {(mnt_ / "data").string()}, c.mode, parsed_options(1),
                         app_->state, env);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(counted, std::vector<std::uint64_t>{0});
    EXPECT_EQ(read_file(file), big);
    EXPECT_EQ(is_transparently_compressed(file.string()), std::string(c.mode) == "compress");
    app_->shell.take_events();
  }
}

// A small tmpfs run full: it holds the file but never the file and the reserve. The run says the
// file's own need and what it does, not that waiting won't help, and once space is freed it
// finishes by itself within the minute it promised. A fake clock brings the wait and the tries on.
class SmallTmpfs : public RunTest {
 protected:
  static constexpr std::uint64_t kSize = 24u << 20;
  void SetUp() override {
    RunTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    mnt_ = root_ / "tmpfs";
    fs::create_directories(mnt_);
    const std::string opts = "size=" + std::to_string(kSize);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    RunTest::TearDown();
  }
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(SmallTmpfs, WaitSaysTheFilesOwnNeedAndTheRunFinishesByItselfOnceSpaceIsFreed) {
  const std::string big = compressible(8 << 20, 1);
  const fs::path file = mnt_ / "data" / "a.txt";
  write_old(file, big);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::uint64_t need = static_cast<std::uint64_t>(st.st_blocks) * 512;
  {
    std::ofstream fill(mnt_ / "fill", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (fill && fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  std::atomic<int> seconds{0};
  std::atomic<int> out_of_space{0};
  RunEnvironment env;
  env.permits = 1;
  env.now = [&] {
    return vortle::space_gate::Clock::time_point(std::chrono::seconds(1000 + seconds.load()));
  };
  env.diagnostic = [&](const std::string& line) {
    if (line.find("out of space") != std::string::npos ||
        line.find("Out of space") != std::string::npos)
      ++out_of_space;
  };
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    EXPECT_TRUE(run_process(app_->shell, {(mnt_ / "data").string()}, "compress", parsed_options(1),
                            app_->state, env)
                    .has_value());
    ended = true;
  });
  std::vector<Json> events;
  const auto is_waiting = [](const Json& e) { return e.value("phase", "") == "waitingForSpace"; };
  const auto waiting_seen = [&] {
    for (auto& [n, p] : app_->shell.take_events()) events.push_back(p);
    return std::any_of(events.begin(), events.end(), is_waiting);
  };
  ASSERT_TRUE(eventually([&] { return out_of_space > 0 || ended; }));
  seconds = 16;  // past the first back-off and the time after which the run shows that it waits
  const bool waited = eventually([&] { return waiting_seen() || ended; });
  // Space is freed; a minute later on the run's clock it has tried again by itself.
  fs::remove(mnt_ / "fill");
  seconds = 16 + 60;
  const bool finished = eventually([&] { return ended.load(); });
  if (!finished) abort_current_run(app_->state);
  runner.join();
  ASSERT_TRUE(waited && finished) << "waited " << waited << ", finished " << finished;
  waiting_seen();
  const auto w = std::find_if(events.begin(), events.end(), is_waiting);
  ASSERT_NE(w, events.end());
  EXPECT_EQ((*w)["spaceTotalBytes"], kSize);
  EXPECT_EQ((*w)["spaceFileNeedBytes"], need);
  EXPECT_EQ((*w)["spaceNeededBytes"], need + vortle::space_gate::kReserveBytes);
  const std::uint64_t free = (*w)["spaceFreeBytes"].get<std::uint64_t>();
  EXPECT_LT(free, need);
  const std::string text = (*w)["spaceWaitText"].get<std::string>();
  EXPECT_EQ(text, "The disk is full. The next file needs " + bytes_text(need) + " free (" +
                      bytes_text(free) +
                      " free now). The run tries again by itself every minute at most until "
                      "space is freed or it is stopped.");
  // The command line says the same.
  SpaceWaitNotice notice;
  EXPECT_EQ(notice.line_for(*w), "Waiting for space: " + text + "\n");
  const Json& done = events.back();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_TRUE(done["spaceWaitText"].is_null());
  EXPECT_EQ(done["compressedCount"], 1);
  EXPECT_EQ(done["failedCount"], 0);
  EXPECT_EQ(read_file(file), big);
  EXPECT_TRUE(is_transparently_compressed(file.string()));
}

// The gate's timing inside a run, with a fake clock and fake free space: a helper that answers
// "no space" keeps a file deferred until the free space comes back.
using FakeSpaceRun = SystemFolderRun;

TEST_F(FakeSpaceRun, WaitingForSpaceAfterFifteenSecondsOfTheFakeClock) {
  write_old(system_dir_ / "a.txt", compressible(4096, 1));
  std::atomic<bool> room{false};
  helper_.reply = [&](const vortle::lib::Json&) {
    if (!room)
      return vortle::lib::Json{{"type", "error"}, {"errorKind", "noSpace"}, {"error", "full"}};
    return vortle::lib::Json{
        {"type", "result"},
        {"result", {{"action", "compressed"}, {"originalSize", 4096}, {"compressedSize", 512}}}};
  };
  std::atomic<int> seconds{0};
  std::atomic<bool> deferred{false};
  RunEnvironment env;
  env.now = [&] {
    return vortle::space_gate::Clock::time_point(std::chrono::seconds(1000 + seconds.load()));
  };
  env.volume_space = [&](const std::string&) {
    return vortle::space_gate::VolumeSpace{room ? UINT64_MAX : 0, UINT64_MAX};
  };
  env.diagnostic = [&](const std::string& line) {
    if (line.starts_with("Out of space at")) deferred = true;
  };
  std::vector<Json> events;
  std::thread runner([&] {
    EXPECT_TRUE(run_process(app_->shell, {system_dir_.string()}, "compress", parsed_options(),
                            app_->state, env)
                    .has_value());
  });
  ASSERT_TRUE(eventually([&] { return deferred.load(); }));
  seconds = 3;  // before the back-off: the file is held, no waiting shown yet
  std::this_thread::sleep_for(600ms);
  seconds = 16;
  const auto waiting_seen = [&] {
    for (auto& [n, p] : app_->shell.take_events()) events.push_back(p);
    return std::any_of(events.begin(), events.end(),
                       [](const Json& e) { return e.value("phase", "") == "waitingForSpace"; });
  };
  EXPECT_TRUE(eventually(waiting_seen));
  room = true;
  runner.join();
  for (auto& [n, p] : app_->shell.take_events()) events.push_back(p);
  const auto w = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e.value("phase", "") == "waitingForSpace";
  });
  ASSERT_NE(w, events.end());
  EXPECT_EQ((*w)["spaceFreeBytes"], 0);
  EXPECT_EQ((*w)["spaceNeededBytes"].get<std::uint64_t>(),
            vortle::space_gate::kReserveBytes + 4096);
  EXPECT_EQ((*w)["spaceFileNeedBytes"], 4096);
  for (auto e = events.begin(); e != w; ++e) {
    if (e->contains("spaceFreeBytes")) {
      EXPECT_TRUE((*e)["spaceFreeBytes"].is_null());
    }
  }
  EXPECT_EQ(events.back()["phase"], "done");
  EXPECT_TRUE(events.back()["spaceNeededBytes"].is_null());
  EXPECT_EQ(events.back()["compressedCount"], 1);
  EXPECT_EQ(events.back()["failedCount"], 0);
}

// A file waiting for space whose free space then cannot be read is not tried again on a guess:
// it counts as failed, says why, and the run ends.
TEST_F(FakeSpaceRun, UnreadableFreeSpaceFailsTheWaitingFileAndTheRunEnds) {
  write_old(system_dir_ / "a.txt", compressible(4096, 1));
  std::atomic<int> asked{0};
  helper_.reply = [&](const vortle::lib::Json&) {
    ++asked;
    return vortle::lib::Json{{"type", "error"}, {"errorKind", "noSpace"}, {"error", "full"}};
  };
  std::mutex m;
  std::vector<std::string> lines;
  RunEnvironment env;
  env.volume_space =
      [](const std::string&) -> std::expected<vortle::space_gate::VolumeSpace, std::string> {
    return std::unexpected("Input/output error");
  };
  env.diagnostic = [&](const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
  };
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    EXPECT_TRUE(run_process(app_->shell, {system_dir_.string()}, "compress", parsed_options(),
                            app_->state, env)
                    .has_value());
    ended = true;
  });
  // The run ends by itself, however slowly; only one that never would is stopped.
  const bool by_itself = eventually([&] { return ended.load(); });
  if (!by_itself) abort_current_run(app_->state);
  runner.join();
  ASSERT_TRUE(by_itself) << "the run kept trying the file";
  EXPECT_EQ(asked, 1);
  const std::string file = (system_dir_ / "a.txt").string();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Out of space at " + file + ": deferred, retrying\n",
                       "The free space at " + file +
                           " cannot be read (Input/output error): the file was left as it is "
                           "and counts as failed\n"}));
  const Json done = app_->shell.take_events().back().second;
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["failedCount"], 1);
  EXPECT_EQ(done["failures"], Json::array({{{"path", file},
                                            {"reason",
                                             "the free space cannot be read "
                                             "(Input/output error)"}}}));
  EXPECT_EQ(done["compressedCount"], 0);
}

}  // namespace
}  // namespace run_test
