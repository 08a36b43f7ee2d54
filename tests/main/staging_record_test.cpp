#include "main/daemon/staging_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "brimfold/src/staging.h"
#include "support/leftover_clone.h"

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;

// The uid in a name of /tmp's staging folders: whole decimal digits that fit; any other name,
// an overflowing one included, names nobody (and ends nothing).
TEST(StagingRecordSweep, UidsInStagingFolderNames) {
  const struct {
    const char* name;
    std::optional<uid_t> uid;
  } cases[] = {
      {"1000.brimfold", 1000},
      {"0.brimfold.3f2a", 0},
      {"4294967295.brimfold", 4294967295u},
      {"4294967296.brimfold", std::nullopt},
      {"99999999999999999999.brimfold", std::nullopt},
      {"-1.brimfold", std::nullopt},
      {"+1.brimfold", std::nullopt},
      {".brimfold", std::nullopt},
      {"1000.brimfolds", std::nullopt},
      {"1000.brimfold.", 1000},
      {"10 0.brimfold", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(staging_folder_uid(k.name), k.uid);
  }
}

// A clone left a moment ago is stale at an age limit of zero. The file system stamps change times
// from a finer clock than time() reads, so a sweep that asked time() saw some of them a second in
// the future and left them; repeated so that a second's edge falls inside.
TEST(StagingRecordSweep, ACloneMadeJustNowIsStaleAtAgeZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder only root can change needs root";
  char tmpl[] = "/var/tmp/vortle-staging-record-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // On tmpfs, whose change times come from the fine clock once looked at.
  const bool mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755,size=1m") == 0;
  struct Cleanup {
    const std::string& dir;
    bool mounted;
    ~Cleanup() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir, mounted};
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string made_as = dir + "/" + std::string(brimfold::kStagedPrefix) + "x";
  const auto made = [&] {
    std::ofstream(made_as) << "clone";
    const std::string clone = test_support::name_as_clone(made_as);
    return !clone.empty() && ::chmod(clone.c_str(), 0600) == 0;
  };
  timespec start{}, now{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  int left = 0;
  do {
    ASSERT_TRUE(made());
    if (sweep_root_only_folder(dir, std::chrono::seconds(0)) != 1) ++left;
    ::clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec < start.tv_sec + 2);
  EXPECT_EQ(left, 0);
}

// A sweep keeps the folders that are still there in the record (a leftover too young for this
// start is the next one's), and drops a folder that is gone, one now behind a link and a path too
// long to walk: none of them can ever be swept again.
TEST(StagingRecordSweep, KeepsTheFoldersThatAreStillThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's state folder needs root";
  char tmpl[] = "/run/vortle-record-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string vol = root + "/vol";
  struct Cleanup {
    const std::string& dir;
    const std::string& vol;
    ~Cleanup() {
      ::umount2(vol.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root, vol};
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto state = open_state_dir(root + "/state");
  ASSERT_TRUE(state.has_value()) << state.error();
  // Folders on /tmp's own mount are never noted: these are on a mount of their own.
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
  if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "mode=0755,size=1m") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  const std::string kept = vol + "/kept", gone = vol + "/gone", moved = vol + "/moved",
                    linked = moved + "/inner";
  for (const std::string& d : {kept, gone, moved, linked}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  std::ofstream(kept + "/" + std::string(brimfold::kStagedPrefix) + "young") << "clone";
  const std::string young =
      test_support::name_as_clone(kept + "/" + std::string(brimfold::kStagedPrefix) + "young");
  const auto record_text = [&] {
    std::ifstream in(root + "/state/" + StagingRecord::kFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    StagingRecord record(*state);
    for (const std::string& d : {kept, gone, linked}) {
      const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      record.note(0, fd);
      ::close(fd);
    }
  }
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // The same folder, now reached through a link on its path.
  ASSERT_EQ(::rename(moved.c_str(), (vol + "/real").c_str()), 0);
  ASSERT_EQ(::symlink("real", moved.c_str()), 0);
  // No folder's path the system gives is this long; a record from elsewhere may hold one.
  const std::string too_long = vol + "/" + std::string(300, 'n');
  {
    std::ofstream out(root + "/state/" + StagingRecord::kFileName,
                      std::ios::binary | std::ios::app);
    out << "0 1 2" << '\0' << too_long << '\0';
  }
  const std::string before = record_text();
  ASSERT_NE(before.find('\0' + linked + '\0'), std::string::npos);
  {
    // A new record that cannot be written leaves the old one whole.
    const std::string blocked = root + "/state/" + StagingRecord::kFileName + ".new";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    StagingRecord record(*state);
    EXPECT_EQ(record.sweep(std::chrono::hours(1)), 0u);
    EXPECT_EQ(record_text(), before);
    ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  }
  StagingRecord record(*state);
  EXPECT_EQ(record.sweep(std::chrono::hours(1)), 0u);
  const std::string text = record_text();
  EXPECT_NE(text.find('\0' + kept + '\0'), std::string::npos);
  for (const std::string& d : {gone, linked, too_long})
    EXPECT_EQ(text.find('\0' + d + '\0'), std::string::npos) << d;
  EXPECT_TRUE(fs::exists(young)) << "a fresh leftover is not swept";
}

// Root's state folder of its own and a volume of its own (folders on /tmp's mount are never
// noted), removed with the fixture.
class RecordOnItsOwnVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root's state folder needs root";
    char tmpl[] = "/run/vortle-record-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    auto state = open_state_dir(root_ + "/state");
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = *state;
    vol_ = root_ + "/vol";
    ASSERT_EQ(::mkdir(vol_.c_str(), 0755), 0);
    if (::mount("tmpfs", vol_.c_str(), "tmpfs", 0, "mode=0755,size=4m") != 0)
      GTEST_SKIP() << "no tmpfs mount here";
    mounted_ = true;
  }
  void TearDown() override {
    set_record_sweep_hook_for_testing({});
    if (mounted_) ::umount2(vol_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A new folder on the volume.
  std::string folder(const std::string& name) {
    const std::string d = vol_ + "/" + name;
    EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    return d;
  }
  static void note(StagingRecord& record, const std::string& folder, uid_t uid, uid_t caller) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << folder;
    record.note(uid, fd, caller);
    ::close(fd);
  }
  std::string record_text() const {
    std::ifstream in(root_ + "/state/" + StagingRecord::kFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool names(const std::string& text, const std::string& folder) {
    return text.find('\0' + folder + '\0') != std::string::npos;
  }

  std::string root_, vol_;
  std::shared_ptr<const StateDir> state_;
  bool mounted_ = false;
};

// Each caller has a share of the record of its own: a user who names folders until its share is
// full does not keep another user's folder (nor an administrator's, whose operations run with
// root's rights) out of the record, and cannot go past its share with root's rights either.
TEST_F(RecordOnItsOwnVolume, OneCallersFoldersDoNotCrowdOutAnothers) {
  constexpr uid_t kFilling = 4242, kOther = 4243, kAdministrator = 4244;
  StagingRecord record(state_);
  for (std::size_t i = 0; i < StagingRecord::kMaxPerCaller; ++i)
    note(record, folder("f" + std::to_string(i)), kFilling, kFilling);
  std::string text = record_text();
  ASSERT_TRUE(names(text, vol_ + "/f0"));
  ASSERT_TRUE(names(text, vol_ + "/f" + std::to_string(StagingRecord::kMaxPerCaller - 1)));
  const struct {
    const char* what;
    uid_t uid, caller;
    bool recorded;
  } cases[] = {
      {"another user's folder", kOther, kOther, true},
      {"an administrator's folder", 0, kAdministrator, true},
      {"one more of the filling user's", kFilling, kFilling, false},
      {"one more of the filling user's with root's rights", 0, kFilling, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = folder("case" + std::to_string(++n));
    note(record, d, c.uid, c.caller);
    EXPECT_EQ(names(record_text(), d), c.recorded);
  }
}

// A sweep keeps what was noted while it ran (the daemon serves meanwhile), and once told to stop
// keeps the folders it did not reach, leftovers and all.
TEST_F(RecordOnItsOwnVolume, ASweepKeepsWhatIsNotedMeanwhileAndWhatItDidNotReach) {
  const std::string a = folder("a"), b = folder("b"), meanwhile = folder("meanwhile");
  std::vector<std::string> left;
  for (const std::string& d : {a, b}) {
    std::ofstream(d + "/" + std::string(brimfold::kStagedPrefix) + "left") << "clone";
    left.push_back(
        test_support::name_as_clone(d + "/" + std::string(brimfold::kStagedPrefix) + "left"));
  }
  {
    StagingRecord earlier(state_);
    for (const std::string& d : {a, b}) note(earlier, d, 0, 0);
  }
  StagingRecord record(state_);
  int reached = 0;
  set_record_sweep_hook_for_testing([&](const std::string&) {
    if (++reached == 1) note(record, meanwhile, 0, 0);
  });
  // Stopped once the first folder was swept.
  EXPECT_EQ(record.sweep(std::chrono::seconds(0), [&] { return reached > 0; }), 1u);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(fs::exists(left[0]) + fs::exists(left[1]), 1) << "one leftover was not reached";
  const std::string text = record_text();
  for (const std::string& d : {a, b, meanwhile}) EXPECT_TRUE(names(text, d)) << d;
  // Noted once: a note of a folder the record holds adds nothing.
  note(record, meanwhile, 0, 0);
  EXPECT_EQ(record_text(), text);
}

// A folder this record noted itself before a sweep (the daemon serves while the start's sweep
// begins), and one a sweep kept, stay recorded through the sweeps that follow.
TEST_F(RecordOnItsOwnVolume, WhatTheSameRecordNotedStaysRecordedThroughItsSweeps) {
  const std::string a = folder("a");
  StagingRecord record(state_);
  note(record, a, 0, 0);
  for (int sweep = 1; sweep <= 2; ++sweep) {
    SCOPED_TRACE(sweep);
    EXPECT_EQ(record.sweep(std::chrono::hours(1)), 0u);
    EXPECT_TRUE(names(record_text(), a));
  }
}

}  // namespace
}  // namespace vortle::daemon
