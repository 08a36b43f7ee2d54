// Staging files left by a killed operation are swept at the next start; one that a live
// operation holds is never taken.
#include <signal.h>
#include <sys/wait.h>

#include "brimfold/src/staging.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
using std::chrono::seconds;

class StagingSweep : public TempDir {};

TEST_F(StagingSweep, RemovesWhatAKilledRunLeftAndKeepsWhatALiveOneHolds) {
  const std::string p = make("f", text_bytes(100000));

  // A child stages a clone and is killed while it holds it.
  const pid_t child = ::fork();
  if (child == 0) {
    auto s = stage_clone(p);
    if (s) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto left = staging_leftovers(stage_);
  ASSERT_EQ(left.size(), 1u);

  auto live = stage_clone(p);
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(staging_leftovers(stage_).size(), 2u);
  // Neither the same-named symbolic link nor a file of another name is ours to remove.
  ASSERT_EQ(::symlink(p.c_str(), (stage_ + "/.brimfold.tmp.link").c_str()), 0);
  write_raw(stage_ + "/other", text_bytes(10));

  EXPECT_EQ(sweep_stale_staging(stage_), 0u) << "fresh files are never swept";
  // Only this test's folder: an age-0 sweep of the shared folders could take a file that a test
  // running beside this one has created and not locked yet.
  EXPECT_EQ(sweep_stale_staging(stage_, seconds(0)), 1u);
  auto now = staging_leftovers(stage_);
  std::erase(now, stage_ + "/.brimfold.tmp.link");
  EXPECT_EQ(now, std::vector<std::string>{live->staged_path});
  EXPECT_TRUE(fs::exists(stage_ + "/other"));

  EXPECT_TRUE(remove_staged(*live).has_value());
  ::unlink((stage_ + "/.brimfold.tmp.link").c_str());
}

TEST_F(StagingSweep, AnotherUsersFileInASharedFolderIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const std::string theirs = shared + "/.brimfold.tmp.theirs";
  const std::string mine = shared + "/.brimfold.tmp.mine";
  write_raw(theirs, text_bytes(10));
  write_raw(mine, text_bytes(10));
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
  EXPECT_EQ(sweep_stale_staging(shared, seconds(0)), 1u);
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_FALSE(fs::exists(mine));
}

}  // namespace
}  // namespace fileops_test
