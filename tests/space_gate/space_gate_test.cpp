#include "space_gate/space_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vortle::space_gate;
using namespace std::chrono_literals;
using Kind = Admission::Kind;

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A run's files with a fake clock and fake free space.
struct FakeFiles : GateFiles {
  std::vector<std::uint64_t> listed;                // estimated need = listed size
  std::map<std::uint64_t, std::uint64_t> measured;  // measured need; listed when absent
  std::uint64_t free = kMax;
  std::uint64_t total = kMax;
  std::string unreadable;  // why the free space cannot be read; readable when empty
  Clock::time_point clock{};
  bool gen_ok = true;
  std::vector<std::string> lines;

  std::string path(std::uint64_t i) override { return "/v/f" + std::to_string(i); }
  std::uint64_t measured_need(std::uint64_t i) override {
    auto it = measured.find(i);
    return it != measured.end() ? it->second : listed[i];
  }
  std::uint64_t estimated_need(std::uint64_t i) override { return listed[i]; }
  std::expected<VolumeSpace, std::string> space(std::uint64_t) override {
    if (!unreadable.empty()) return std::unexpected(unreadable);
    return VolumeSpace{free, total};
  }
  Clock::time_point now() override { return clock; }
  bool generation_ok() override { return gen_ok; }
  void diagnostic(const std::string& line) override { lines.push_back(line); }
};

struct GateTest : ::testing::Test {
  SpaceGate gate;
  FakeFiles files;
  std::uint64_t cursor = 0;

  Admission admit() { return admit_next_file(gate, cursor, files.listed.size(), files); }
  DeferredFile start() {
    Admission a = admit();
    EXPECT_EQ(a.kind, Kind::start);
    return a.file;
  }
  void out_of_space(const DeferredFile& f) { record_file_result(gate, files, {f, true, false}); }
  void finished(const DeferredFile& f, bool compressed = false) {
    record_file_result(gate, files, {f, false, compressed});
  }
};

TEST_F(GateTest, OpenGateStartsFilesInListOrderWithoutMeasuring) {
  files.listed = {3 * MiB, 1 * MiB, 2 * MiB};
  files.free = 0;  // never looked at while open
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Admission a = admit();
    ASSERT_EQ(a.kind, Kind::start);
    EXPECT_EQ(a.file, (DeferredFile{files.listed[i], i}));
    EXPECT_FALSE(a.wait.waiting);
  }
  EXPECT_EQ(gate.inFlightCount, 3u);
  EXPECT_EQ(gate.inFlightBytes, 6 * MiB);
  EXPECT_EQ(admit().kind, Kind::noneNow);  // files still running
  for (std::uint64_t i = 0; i < 3; ++i) finished({files.listed[i], i}, true);
  EXPECT_EQ(admit().kind, Kind::nothingLeft);
  EXPECT_FALSE(gate.active);
  EXPECT_TRUE(files.lines.empty());
}

TEST_F(GateTest, BlockedGateWaitsForRunningFilesThenForcesTheSmallestAfterTheBackOff) {
  files.listed = {4 * MiB, 8 * MiB, 2 * MiB};
  const DeferredFile a = start(), b = start();
  files.free = 100 * MiB;  // less than any need plus the 256 MiB reserve
  out_of_space(a);
  ASSERT_EQ(files.lines.size(), 1u);
  EXPECT_EQ(files.lines[0], "Out of space at /v/f0: deferred, retrying\n");
  EXPECT_TRUE(gate.active);
  // b still runs: nothing starts, although f2 is below the smallest deferred need.
  EXPECT_EQ(admit().kind, Kind::noneNow);
  ASSERT_TRUE(gate.candidate);
  EXPECT_EQ(gate.candidate->index, 2u);

  files.clock += 12300ms;
  out_of_space(b);
  EXPECT_EQ(files.lines.back(), "Still out of space after 12.3 s at /v/f1\n");
  // Nothing runs, nothing fits: the back-off of 5 s counts from the last lack of space.
  EXPECT_EQ(admit().kind, Kind::noneNow);
  files.clock += 4s;
  EXPECT_EQ(admit().kind, Kind::noneNow);
  files.clock += 1s;
  const Admission forced = admit();
  ASSERT_EQ(forced.kind, Kind::start);
  EXPECT_EQ(forced.file.index, 2u);  // the candidate has the smallest need
  EXPECT_TRUE(forced.file.whileBlocked);
  EXPECT_FALSE(forced.file.fitted);
  // The forced file fails again: the back-off level rises to 15 s.
  out_of_space(forced.file);
  EXPECT_EQ(gate.retryCount, 1u);
  EXPECT_EQ(*gate.retryDeadline, files.clock + 15s);
  EXPECT_EQ(gate.deferred.size(), 3u);
}

TEST_F(GateTest, FittingFileStartsAloneAndOneThatFailsAgainIsOnlyForced) {
  files.listed = {10 * MiB, 1 * MiB};
  files.measured[0] = 10 * MiB;
  const DeferredFile a = start();
  files.free = 10 * MiB + kReserveBytes;  // f0 fits alone, but not with the larger waiting need
  files.measured[1] = 20 * MiB;           // f1 measured later is larger: deferred at once
  out_of_space(a);
  Admission r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 0u);
  EXPECT_TRUE(r.file.fitted);
  EXPECT_TRUE(r.file.whileBlocked);
  EXPECT_EQ(cursor, 2u);  // f1 was looked at and deferred without being tried
  out_of_space(r.file);
  EXPECT_TRUE(gate.deferred.begin()->fitFailed);
  // f0 fits but is passed over by the fit test; f1 does not fit: wait for the back-off.
  EXPECT_EQ(admit().kind, Kind::noneNow);
  files.clock += 15s;
  r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 0u);
  EXPECT_FALSE(r.file.fitted);
  EXPECT_TRUE(r.file.fitFailed);
}

TEST_F(GateTest, WaitingShowsAfterFifteenSecondsAndTheGateOpensWhenEverythingFits) {
  files.listed = {4 * MiB, 6 * MiB};
  const DeferredFile a = start(), b = start();
  files.free = 0;
  files.total = 48 * MiB;
  out_of_space(a);
  files.clock += 14s;
  Admission r = admit();  // b still runs
  EXPECT_EQ(r.kind, Kind::noneNow);
  EXPECT_FALSE(r.wait.waiting);
  files.clock += 1s;
  r = admit();
  EXPECT_TRUE(r.wait.waiting);
  EXPECT_EQ(r.wait.need, 4 * MiB);  // the file's own, apart from the reserve
  EXPECT_EQ(r.wait.required, 4 * MiB + kReserveBytes);
  EXPECT_EQ(r.wait.free, 0u);
  EXPECT_EQ(r.wait.total, 48 * MiB);  // read with the free space, of the same volume
  finished(b);
  // Room for the largest waiting need plus the reserve: the gate opens.
  files.free = 4 * MiB + kReserveBytes;
  r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_FALSE(gate.active);
  EXPECT_FALSE(r.wait.waiting);
  EXPECT_EQ(r.file.index, 0u);
  EXPECT_FALSE(r.file.whileBlocked);
}

TEST_F(GateTest, FreshCompressionResetsTheBackOffButKeepsTheGateBlocked) {
  files.listed = {4 * MiB, 4 * MiB, 8 * MiB};
  const DeferredFile a = start(), b = start();
  files.free = 0;
  out_of_space(a);
  files.clock += 2500ms;
  finished(b, true);
  EXPECT_EQ(files.lines.back(), "Space is back: a file finished 2.5 s after running out\n");
  EXPECT_TRUE(gate.active);
  EXPECT_FALSE(gate.retryDeadline);
  // No deadline: with nothing running and nothing fitting the smallest is forced at once.
  const Admission r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 0u);
  EXPECT_TRUE(r.file.whileBlocked);
}

TEST_F(GateTest, ZeroNeedStartsThroughTheBlockedGateWhenNothingRuns) {
  files.listed = {4 * MiB, 0};
  const DeferredFile a = start();
  files.free = 0;
  out_of_space(a);
  const Admission r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 1u);
  EXPECT_TRUE(r.file.fitted);
}

TEST_F(GateTest, EqualNeedsCandidateFirstWhileBlockedDeferredFirstWhenOpen) {
  files.listed = {4 * MiB, 4 * MiB, 4 * MiB};
  const DeferredFile a = start();
  files.free = 0;
  out_of_space(a);
  gate.minDeferredNeeded = 5 * MiB;  // lets f1 become the candidate with the same need as f0
  files.clock += 5s;
  Admission r = admit();
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 1u);  // forced: the candidate on a tie
  finished(r.file);
  gate.minDeferredNeeded = 5 * MiB;
  files.free = kMax;  // room for everything opens the gate
  r = admit();        // f2 became the candidate; the open gate takes deferred f0 first
  ASSERT_EQ(r.kind, Kind::start);
  EXPECT_EQ(r.file.index, 0u);
  EXPECT_EQ(start().index, 2u);
}

TEST_F(GateTest, SupersededRunTakesNoNeverStartedFile) {
  files.listed = {MiB, MiB};
  files.gen_ok = false;
  EXPECT_EQ(admit().kind, Kind::nothingLeft);
}

TEST_F(GateTest, InFlightFiguresStopAtZero) {
  finished({5 * MiB, 0});
  EXPECT_EQ(gate.inFlightBytes, 0u);
  EXPECT_EQ(gate.inFlightCount, 0u);
}

// Free space that cannot be read is an error with the reason, never a figure: the blocked gate
// turns the file it chose away (never starts it, nor forces it through later) and stays
// blocked for the others.
TEST_F(GateTest, UnreadableFreeSpaceTurnsTheChosenFileAwayAndNeverAdmitsIt) {
  files.listed = {4 * MiB, 6 * MiB, 2 * MiB};
  const DeferredFile a = start();
  files.free = 0;
  out_of_space(a);
  files.unreadable = "Input/output error";
  files.clock += 60s;  // long past the back-off
  std::vector<std::uint64_t> turned_away;
  for (Admission r = admit(); r.kind != Kind::nothingLeft; r = admit()) {
    ASSERT_EQ(r.kind, Kind::unmeasured);
    EXPECT_EQ(r.reason, "Input/output error");
    turned_away.push_back(r.file.index);
    EXPECT_TRUE(gate.active);
    EXPECT_EQ(gate.inFlightCount, 0u);
  }
  EXPECT_EQ(turned_away, (std::vector<std::uint64_t>{2, 0, 1}));  // smallest first, as chosen
  EXPECT_EQ(files.lines.back(),
            "The free space at /v/f1 cannot be read (Input/output error): the file was left as "
            "it is and counts as failed\n");
}

TEST(FreeSpace, OneStatvfsGivesBothFiguresAndWhatCannotBeReadIsAnError) {
  EXPECT_EQ(free_bytes_of(4000000000ULL, 4096), 4000000000ULL * 4096);  // beyond 32 bits
  EXPECT_EQ(free_bytes_of(kMax / 2, 4096), kMax);
  const std::pair<std::string, std::string> unreadable[] = {
      {"no-folder", "the path names no folder"},
      {std::string("/tmp\0/f", 7), "the path names no folder"},
      {"/does/not/exist/f", "No such file or directory"}};
  for (const auto& [path, why] : unreadable) {
    const auto space = volume_space(path);
    ASSERT_FALSE(space) << path;
    EXPECT_EQ(space.error(), why) << path;
  }
  const auto tmp = volume_space("/tmp/f");
  ASSERT_TRUE(tmp) << tmp.error();
  EXPECT_GT(tmp->free, 0u);
  EXPECT_LT(tmp->free, kMax);
  EXPECT_GE(tmp->total, tmp->free);
}

TEST(BackOff, GrowsToSixtySeconds) {
  EXPECT_EQ(backoff(0), Clock::duration(5s));
  EXPECT_EQ(backoff(1), Clock::duration(15s));
  EXPECT_EQ(backoff(2), Clock::duration(30s));
  EXPECT_EQ(backoff(9), Clock::duration(60s));
}

}  // namespace
