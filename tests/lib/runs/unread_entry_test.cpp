// What a run's walk could not read is a failed file of the run, named, never left out, and the
// command fails: a real account walks a folder with an entry it may not stat and a folder it may
// not list, through vtool as a child process, while the files it can reach are still processed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "main/throwaway_user.h"
#include "run_fixture.h"
#include "support/shell_run.h"

namespace run_test {
namespace {

class UnreadEntry : public RunTest {};

// What `vtool ARGS` run as `user`, with `home` as its home folder, writes and its exit status.
struct Vtool {
  std::string out;
  int exit = -1;
};
Vtool vtool_as(const vortle::testing::ThrowawayUser& user, const fs::path& home,
               const std::string& args) {
  const std::string command =
      "setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
      " --clear-groups env HOME=" + home.string() + " " VTOOL_EXE " " + args + " 2>/dev/null";
  auto r = test_support::run_shell(command);
  return {std::move(r.output), r.status};
}

// The "done" payload of a `vtool run`; `exit` gets its exit status.
Json done_payload_as(const vortle::testing::ThrowawayUser& user, const fs::path& home,
                     const std::string& mode, const fs::path& dir, int& exit) {
  const Vtool run = vtool_as(user, home, "run " + mode + " " + dir.string());
  exit = run.exit;
  const std::string& out = run.out;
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
    int exit = -1;
    const Json done = done_payload_as(*user, home_, mode, dir, exit);
    ASSERT_TRUE(done.is_object()) << "no done payload";
    EXPECT_EQ(exit, 1);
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
  // A walk that could not read everything fails the same way; the files it lists are printed.
  const Vtool walk = vtool_as(*user, home_, "walk " + dir.string());
  EXPECT_EQ(walk.exit, 1);
  EXPECT_NE(walk.out.find("\"permissionDenied\": 2"), std::string::npos) << walk.out;
  EXPECT_EQ(vtool_as(*user, home_, "walk " + (dir / "a.txt").string()).exit, 0);
}

// A root the account cannot examine is a failed file too, named as the caller gave it; so is a
// root that does not exist (a typo): the run was asked for it and could not do it.
TEST_F(UnreadEntry, AnUnreadableOrMissingRootFailsAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  auto user = vortle::testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "useradd is not available";
  ::chmod(root_.c_str(), 0755);
  const fs::path closed = fs::canonical(root_) / "closed";
  write_old(closed / "f.txt", compressible(300000, 5));
  const std::string owner = std::to_string(user->uid()) + ":" + std::to_string(user->gid());
  ASSERT_EQ(std::system(("chown -R " + owner + " " + home_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);  // root's: no way in for the account

  int exit = -1;
  const Json unreadable = done_payload_as(*user, home_, "compress", closed / "f.txt", exit);
  ASSERT_TRUE(unreadable.is_object()) << "no done payload";
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(unreadable["failedCount"], 1);
  EXPECT_EQ(unreadable.value("readErrors", Json::array()),
            Json::array({"Could not read " + (closed / "f.txt").string() +
                         ": Permission denied (os error 13)"}));
  EXPECT_EQ(unreadable["failures"], Json::array({{{"path", (closed / "f.txt").string()},
                                                  {"reason", "Permission denied (os error 13)"}}}));

  const fs::path none = fs::canonical(root_) / "none";
  const Json missing = done_payload_as(*user, home_, "compress", none, exit);
  ASSERT_TRUE(missing.is_object()) << "no done payload";
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(missing["failedCount"], 1);
  EXPECT_EQ(missing["totalFiles"], 1);
  EXPECT_EQ(missing["failures"],
            Json::array(
                {{{"path", none.string()}, {"reason", "No such file or directory (os error 2)"}}}));
}

// A command whose input cannot be read fails with a message, never prints a result for the
// bytes it did get nor crashes.
TEST_F(UnreadEntry, VtoolCommandsFailOnInputTheyCannotRead) {
  const fs::path folder = root_ / "a-folder";
  fs::create_directories(folder);
  for (const std::string& args :
       {"decode zlib " + folder.string() + " " + (root_ / "out").string(),
        "encode 'Zlib(9)' " + folder.string() + " " + (root_ / "chunks").string()}) {
    SCOPED_TRACE(args);
    const int status = std::system((VTOOL_EXE " " + args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

}  // namespace
}  // namespace run_test
