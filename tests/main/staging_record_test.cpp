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
#include <optional>
#include <string>

#include "brimfold/src/staging.h"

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
  const std::string clone = dir + "/" + std::string(brimfold::kStagedPrefix) + "x";
  const auto made = [&] {
    std::ofstream(clone) << "clone";
    struct ::stat st;
    return ::stat(clone.c_str(), &st) == 0 && ::chmod(clone.c_str(), 0600) == 0;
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
// start is the next one's), and drops a folder that is gone or another folder now.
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
  const std::string kept = vol + "/kept", gone = vol + "/gone";
  for (const std::string& d : {kept, gone}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  const std::string young = kept + "/" + std::string(brimfold::kStagedPrefix) + "young";
  std::ofstream(young) << "clone";
  const auto record_text = [&] {
    std::ifstream in(root + "/state/" + StagingRecord::kFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    StagingRecord record(*state);
    for (const std::string& d : {kept, gone}) {
      const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      record.note(0, fd);
      ::close(fd);
    }
  }
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const std::string before = record_text();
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
  EXPECT_EQ(text.find('\0' + gone + '\0'), std::string::npos);
  EXPECT_TRUE(fs::exists(young)) << "a fresh leftover is not swept";
}

}  // namespace
}  // namespace vortle::daemon
