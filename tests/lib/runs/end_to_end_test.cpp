// Whole runs through process_paths on real files: compress at the interface's levels, restore,
// and what the answer, the events and "savings.json" say about it.
#include <sys/stat.h>

#include <cmath>
#include <map>

#include "run_fixture.h"

namespace run_test {
namespace {

// One regular file as it stood at one moment. The lstat result is kept whole, so mode, owner,
// times and allocated blocks can all be compared later.
struct Snapshot {
  std::string bytes;
  struct stat st {};
};

// Keyed by full path, so two snapshots of the same folder can be matched entry by entry.
// Directories are walked into but get no entry of their own.
std::map<std::string, Snapshot> snapshot(const fs::path& dir) {
  std::map<std::string, Snapshot> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    Snapshot s;
    s.bytes = read_file(e.path());
    ::lstat(e.path().c_str(), &s.st);
    out[e.path().string()] = s;
  }
  return out;
}

// Sums the space the files occupy on disk, not their lengths. st_blocks counts units of 512 bytes
// whatever the file system's block size, so a file with 8 of them adds 4096.
std::uint64_t blocks(const std::map<std::string, Snapshot>& s) {
  std::uint64_t b = 0;
  for (const auto& [p, v] : s) b += static_cast<std::uint64_t>(v.st.st_blocks) * 512;
  return b;
}

class EndToEnd : public RunTest {};

// The levels share one tree and one snapshot of it. Each pass ends with a restore, so the next
// level starts from the original state again.
TEST_F(EndToEnd, CompressAtEachLevelThenRestoreKeepsEveryFileAndBalancesTheSavings) {
  const fs::path dir = root_ / "data";
  write_old(dir / "a.txt", compressible(300000, 1));
  write_old(dir / "sub" / "b.log", compressible(1500000, 2));
  write_old(dir / "sub" / "deep" / "c.csv", compressible(70000, 3));
  write_old(dir / "noise.bin", random_bytes(200000, 4));  // not worth compressing
  write_old(dir / "empty", "");                           // not listed
  ::chmod((dir / "a.txt").c_str(), 0640);
  // Taken after the chmod, so mode 0640 is part of what both directions must keep.
  const auto original = snapshot(dir);

  for (int level : {3, 7, 9}) {
    SCOPED_TRACE(level);
    // The stored total carries over between passes, so the checks below compare differences from
    // this value.
    const double savings_before = stored_savings();
    RunOutput run = process({dir.string()}, "compress", options(level));
    ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
    const Json& ok = run.outcome["ok"];
    const auto compressed = snapshot(dir);
    ASSERT_EQ(compressed.size(), original.size());
    // Equal sizes plus at(), which throws on an unknown path, prove that both snapshots hold the
    // same set of files.
    for (const auto& [path, was] : original) {
      const Snapshot& now = compressed.at(path);
      EXPECT_EQ(now.bytes, was.bytes) << path;
      EXPECT_EQ(now.st.st_mode, was.st.st_mode) << path;
      EXPECT_EQ(now.st.st_uid, was.st.st_uid) << path;
      EXPECT_EQ(now.st.st_mtim.tv_sec, was.st.st_mtim.tv_sec) << path;
      EXPECT_EQ(now.st.st_mtim.tv_nsec, was.st.st_mtim.tv_nsec) << path;
    }
    // noise.bin keeps its roughly 200000 of about 2070000 bytes, so the three compressible files
    // must shrink from 1870000 to under about 835000 together.
    EXPECT_LT(blocks(compressed), blocks(original) / 2);
    // The answer is the sum of the files' own changes, and so is the stored total.
    const std::uint64_t saved = blocks(original) - blocks(compressed);
    EXPECT_EQ(ok["savedSpace"].get<std::uint64_t>(), saved);
    EXPECT_EQ(ok["originalSize"].get<std::uint64_t>() - ok["compressedSize"].get<std::uint64_t>(),
              saved);
    EXPECT_TRUE(ok["isCompressed"].get<bool>());
    EXPECT_NEAR(stored_savings() - savings_before, saved / 1048576.0, 1e-9);
    const Json& done = run.done();
    EXPECT_EQ(done["phase"], "done");
    // Three files shrink and noise.bin counts as already compressed, which makes 4 in total. The
    // fifth file, the empty one, appears in no count.
    EXPECT_EQ(done["compressedCount"], 3);
    EXPECT_EQ(done["alreadyCompressedCount"], 1);
    EXPECT_EQ(done["totalFiles"], 4);
    EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
    EXPECT_EQ(done["percentage"], 100);
    EXPECT_NEAR(done["globalSavingsMB"].get<double>(), stored_savings(), 1e-9);

    RunOutput back = process({dir.string()}, "restore", options(level));
    ASSERT_TRUE(back.outcome.contains("ok")) << back.outcome;
    const auto restored = snapshot(dir);
    for (const auto& [path, was] : original) {
      const Snapshot& now = restored.at(path);
      EXPECT_EQ(now.bytes, was.bytes) << path;
      EXPECT_EQ(now.st.st_mode, was.st.st_mode) << path;
      EXPECT_EQ(now.st.st_mtim.tv_nsec, was.st.st_mtim.tv_nsec) << path;
    }
    EXPECT_EQ(blocks(restored), blocks(original));
    EXPECT_NEAR(stored_savings(), savings_before, 1e-9);
    // A restore gives space back, so the event's savings are negative, while the answer's
    // savedSpace stays at 0.
    EXPECT_LT(back.done()["savingsMB"].get<double>(), 0);
    EXPECT_FALSE(back.outcome["ok"]["isCompressed"].get<bool>());
    EXPECT_EQ(back.outcome["ok"]["savedSpace"], 0);
  }
}

TEST_F(EndToEnd, EmptyRunAnswersZerosAndReportsAFullPercentage) {
  fs::create_directories(root_ / "none");
  write_old(root_ / "none" / "zero", "");
  RunOutput run = process({(root_ / "none").string()}, "compress");
  EXPECT_EQ(run.outcome, (Json{{"ok",
                                {{"compressedSize", 0},
                                 {"isCompressed", false},
                                 {"originalSize", 0},
                                 {"savedSpace", 0}}}}));
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events.front()["phase"], "scanning");
  EXPECT_EQ(run.events[1]["phase"], "processing");
  // Starts at 1 because the scanning event reports 0 percent. From then on a total of 0 bytes
  // counts as complete.
  for (std::size_t i = 1; i < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i]["percentage"], 100);
    EXPECT_EQ(run.events[i]["bytesTotal"], 0);
  }
  EXPECT_EQ(run.done()["phase"], "done");
}

TEST_F(EndToEnd, NativeOffCountsFilesAsAlreadyCompressedWithoutTouchingThem) {
  write_old(root_ / "d" / "a.txt", compressible(100000, 5));
  Json opts = options();
  opts["nativeAlgo"] = "off";
  RunOutput run = process({(root_ / "d").string()}, "compress", opts);
  EXPECT_EQ(run.done()["alreadyCompressedCount"], 1);
  EXPECT_EQ(run.done()["compressedCount"], 0);
  // Asks the file itself, since the counters alone would not show that it was left as it was.
  EXPECT_FALSE(vortle::app::is_transparently_compressed((root_ / "d" / "a.txt").string()));
}

}  // namespace
}  // namespace run_test
