#include "main/daemon/staging_record.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace vortle::daemon
