// What a run's walk could not read is a failed file of the run, named, never left out: a real
// account walks a folder with an entry it may not stat and a folder it may not list, through
// vtool as a child process, while the files it can reach are still processed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "main/throwaway_user.h"
#include "run_fixture.h"

namespace run_test {
namespace {

class UnreadEntry : public RunTest {};

// The "done" payload of a `vtool run` as `user`, with `home` as its home folder.
Json done_payload_as(const vortle::testing::ThrowawayUser& user, const fs::path& home,
                     const std::string& mode, const fs::path& dir) {
  const std::string command = "setpriv --reuid=" + std::to_string(user.uid()) +
                              " --regid=" + std::to_string(user.gid()) +
                              " --clear-groups env HOME=" + home.string() + " " VTOOL_EXE " run " +
                              mode + " " + dir.string() + " 2>/dev/null";
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return nullptr;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  Json done;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("payload") && j["payload"].value("phase", "") == "done")
      done = j["payload"];
  }
  return done;
}

TEST_F(UnreadEntry, AnEntryOrFolderTheWalkCannotReadCountsAsFailedAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  auto user = vortle::testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "useradd is not available";
  ::chmod(root_.c_str(), 0755);
  const fs::path dir = fs::canonical(root_) / "data";
  const std::string a = compressible(300000, 1), b = compressible(300000, 2);
  write_old(dir / "a.txt", a);
  write_old(dir / "b.txt", b);
  write_old(dir / "listed" / "c.txt", compressible(300000, 3));  // listed, not stat-able
  write_old(dir / "locked" / "d.txt", compressible(300000, 4));  // not listable
  const std::string owner = std::to_string(user->uid()) + ":" + std::to_string(user->gid());
  ASSERT_EQ(std::system(("chown -R " + owner + " " + root_.string()).c_str()), 0);
  ASSERT_EQ(::chmod((dir / "listed").c_str(), 0644), 0);  // read, no search
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0311), 0);  // search, no read

  const std::string denied = "Permission denied (os error 13)";
  for (const std::string mode : {"compress", "restore"}) {
    SCOPED_TRACE(mode);
    const Json done = done_payload_as(*user, home_, mode, dir);
    ASSERT_TRUE(done.is_object()) << "no done payload";
    EXPECT_EQ(done["failedCount"], 2);
    EXPECT_EQ(done["totalFiles"], 4);
    EXPECT_EQ(done["compressedCount"], 2);  // both reachable files compressed, then restored
    EXPECT_EQ(done["privacyBlockedCount"], 0);
    std::vector<std::string> errors = done.value("readErrors", std::vector<std::string>{});
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Could not read " + (dir / "listed" / "c.txt").string() + ": " + denied,
                          "Could not read " + (dir / "locked").string() + ": " + denied}));
  }
  EXPECT_EQ(read_file(dir / "a.txt"), a);
  EXPECT_EQ(read_file(dir / "b.txt"), b);
}

// A root the account cannot examine is a failed file too, named as the caller gave it; a root
// that does not exist is nothing to process and no failure.
TEST_F(UnreadEntry, AnUnreadableRootFailsAndAMissingOneDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  auto user = vortle::testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "useradd is not available";
  ::chmod(root_.c_str(), 0755);
  const fs::path closed = fs::canonical(root_) / "closed";
  write_old(closed / "f.txt", compressible(300000, 5));
  const std::string owner = std::to_string(user->uid()) + ":" + std::to_string(user->gid());
  ASSERT_EQ(std::system(("chown -R " + owner + " " + home_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);  // root's: no way in for the account

  const Json unreadable = done_payload_as(*user, home_, "compress", closed / "f.txt");
  ASSERT_TRUE(unreadable.is_object()) << "no done payload";
  EXPECT_EQ(unreadable["failedCount"], 1);
  EXPECT_EQ(unreadable.value("readErrors", Json::array()),
            Json::array({"Could not read " + (closed / "f.txt").string() +
                         ": Permission denied (os error 13)"}));

  const Json missing = done_payload_as(*user, home_, "compress", fs::canonical(root_) / "none");
  ASSERT_TRUE(missing.is_object()) << "no done payload";
  EXPECT_EQ(missing["failedCount"], 0);
  EXPECT_FALSE(missing.contains("readErrors"));
}

}  // namespace
}  // namespace run_test
