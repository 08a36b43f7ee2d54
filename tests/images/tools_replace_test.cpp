#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "brimfold/src/staging.h"
#include "images/fixtures.h"
#include "images/library_package.h"
#include "images/replace.h"
#include "images/tools.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "scan/process_walk.h"

namespace {

using namespace vortle;
using namespace vortle::images;

// Runs in `dir` as the current working folder for the length of the scope.
struct InFolder {
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    old = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InFolder() { (void)::chdir(old.c_str()); }
  std::string old;
};

TEST(ShippedTools, SearchOrderTakesOnlyRegularExecutables) {
  fixtures::TempDir res, cwd;
  ::mkdir((res / "bin").c_str(), 0755);
  fixtures::write_tool(res / "bin/cjxl");
  fixtures::write_tool(res / "cjxl");
  ::mkdir((res / "bin/djxl").c_str(), 0755);  // a folder of the tool's name is passed over
  fixtures::write_tool(res / "djxl");
  fixtures::write_file(res / "bin/jpegtran", "");  // so is a file that cannot be run
  fixtures::write_tool(cwd / "real-jpegtran");
  ::symlink((cwd / "real-jpegtran").c_str(), (res / "jpegtran").c_str());
  ::symlink((cwd / "gone").c_str(), (res / "bin/dangling").c_str());
  fixtures::write_tool(cwd / "only-here");
  InFolder in(cwd.path());
  const ToolLocations where{res.path(), false};
  EXPECT_EQ(locate_tool(where, "cjxl").value(), res / "bin/cjxl");
  EXPECT_EQ(locate_tool(where, "djxl").value(), res / "djxl");
  EXPECT_EQ(locate_tool(where, "jpegtran").value(), res / "jpegtran");  // the link, not its target
  auto dangling = locate_tool(where, "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(),
            "Could not locate binary dangling in resource_dir or current_dir fallback");
  // The working folder is searched, except by root, whom it must not choose programs for.
  auto here = locate_tool(ToolLocations{std::nullopt, false}, "only-here");
  if (::geteuid() == 0) {
    EXPECT_FALSE(here);
  } else {
    EXPECT_EQ(here.value(), cwd / "only-here");
  }
  EXPECT_EQ(tool_candidates("/r", "cjxl"), (std::vector<std::string>{"/r/bin/cjxl", "/r/cjxl"}));
}

TEST(ShippedTools, WorkingFolderNamesDoNotShadowTheSystemTools) {
  if (::access("/usr/bin/cjxl", X_OK) != 0 || ::access("/usr/bin/jpegtran", X_OK) != 0) {
    GTEST_SKIP() << "cjxl or jpegtran is not installed in /usr/bin";
  }
  fixtures::TempDir cwd;
  ::mkdir((cwd / "cjxl").c_str(), 0755);
  fixtures::write_file(cwd / "jpegtran", "not a program");
  InFolder in(cwd.path());
  const ToolLocations where{std::nullopt, true};
  EXPECT_EQ(locate_tool(where, "cjxl").value(), "/usr/bin/cjxl");
  EXPECT_EQ(locate_tool(where, "jpegtran").value(), "/usr/bin/jpegtran");
}

TEST(ShippedTools, StartUpCellIsFilledOnlyWithBothTools) {
  fixtures::TempDir res, empty;
  InFolder in(empty.path());
  fixtures::write_tool(res / "cjxl");
  resolve_image_tools(ToolLocations{res.path(), false});  // no jpegtran
  EXPECT_FALSE(image_tools());
  fixtures::write_tool(res / "jpegtran");
  resolve_image_tools(ToolLocations{res.path(), false});
  ASSERT_TRUE(image_tools());
  EXPECT_EQ(image_tools()->cjxl, res / "cjxl");
  fixtures::TempDir other;
  fixtures::write_tool(other / "cjxl");
  fixtures::write_tool(other / "jpegtran");
  resolve_image_tools(ToolLocations{other.path(), false});  // the first value stays
  EXPECT_EQ(image_tools()->jpegtran, res / "jpegtran");
}

platform::Stat regular(long mtime, uid_t uid = 1000) {
  platform::Stat st;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_uid = uid;
  st.st_mtimespec = {mtime, 0};
  return st;
}

TEST(ReplacingFiles, Eligibility) {
  const timespec now{1'000'000, 500};
  auto check = [&](const platform::Stat& st, std::uint64_t secs = 900) {
    return int(check_image_eligible_at(st, secs, 0, now, 1000));
  };
  platform::Stat st = regular(now.tv_sec - 3600);
  EXPECT_EQ(check(st), 255);
  st.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(check(st), 0);
  st = regular(now.tv_sec - 3600);
  st.st_nlink = 2;
  EXPECT_EQ(check(st), 1);
  EXPECT_EQ(check(regular(now.tv_sec - 3600, 0)), 2);
  st = regular(now.tv_sec - 3600);
  st.st_flags = SF_DATALESS;
  st.st_nlink = 2;
  EXPECT_EQ(check(st), 7);  // dataless is tested before the links
  EXPECT_EQ(check(regular(now.tv_sec + 10), 0), 10);
  EXPECT_EQ(check(regular(now.tv_sec - 899)), 10);
  st = regular(now.tv_sec - 900);
  st.st_mtimespec.tv_nsec = 500;
  EXPECT_EQ(check(st), 255);  // exactly as old as the minimum age
  st.st_mtimespec.tv_nsec = 501;
  EXPECT_EQ(check(st), 10);
  st.st_mtimespec.tv_nsec = 2'000'000'000;
  EXPECT_EQ(check(st), 10);

  fixtures::TempDir dir;
  fixtures::write_file(dir / "a.jpg", "x");
  ::symlink((dir / "a.jpg").c_str(), (dir / "link.jpg").c_str());
  EXPECT_EQ(check_image_eligible(platform::lstat((dir / "link.jpg").c_str()).value(), 0, 0), 0);
}

TEST(ReplacingFiles, LibrariesAndPackages) {
  EXPECT_TRUE(is_in_library_or_package("/Users/me/Library/Caches"));
  EXPECT_TRUE(is_in_library_or_package("/Users/me/Pictures/Trip.photoslibrary/originals"));
  EXPECT_TRUE(is_in_library_or_package("/Users/me/Documents/Tool.APP/Contents"));
  EXPECT_TRUE(is_in_library_or_package("/System/Volumes/Data/x"));
  EXPECT_FALSE(is_in_library_or_package("/Volumes/disk/System"));
  EXPECT_FALSE(is_in_library_or_package("/Users/me/Pictures/.app"));
  EXPECT_FALSE(is_in_library_or_package("/Users/me/Pictures"));
  EXPECT_FALSE(is_in_library_or_package("/"));
}

struct Replacement : ::testing::Test {
  fixtures::TempDir dir;
  std::string original = dir / "photo.jpg";
  platform::Stat st;

  void SetUp() override {
    fixtures::write_file(original, "original bytes");
    ::chmod(original.c_str(), 0640);
    fixtures::age(original, 5000);
    ASSERT_TRUE(platform::setxattr(original.c_str(), "org.example.tag", "blue", 4, 0, 0));
    ASSERT_TRUE(platform::setxattr(original.c_str(), "com.apple.decmpfs", "fpmc", 4, 0, 0));
    st = platform::lstat(original.c_str()).value();
  }

  TempFile temp_with(const std::string& bytes, const std::string& ext = "jpg") {
    TempFile t = sibling_temp_path(original, ext);
    fixtures::write_file(t.path(), bytes);
    return t;
  }
};

TEST_F(Replacement, OverTheOriginalKeepsItsMetadata) {
  const FileSnapshot snap = snapshot_file(st);
  auto r = finalize_replacement(original, st, snap, temp_with("new!"), original, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(r->skipped);
  EXPECT_EQ(r->new_size, 4u);
  const auto now = platform::lstat(original.c_str()).value();
  EXPECT_EQ(fixtures::read_file(original), "new!");
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(now.st_gid, st.st_gid);
  EXPECT_EQ(now.st_mtimespec.tv_sec, st.st_mtimespec.tv_sec);
  EXPECT_EQ(now.st_atimespec.tv_sec, st.st_atimespec.tv_sec);
  char v[8] = {};
  EXPECT_EQ(platform::getxattr(original.c_str(), "org.example.tag", v, sizeof v, 0, 0).value(), 4u);
  EXPECT_EQ(std::string(v, 4), "blue");
  // The compression's own attribute stays behind: the new file is an ordinary file.
  EXPECT_FALSE(platform::getxattr(original.c_str(), "com.apple.decmpfs", nullptr, 0, 0,
                                  platform::XATTR_SHOWCOMPRESSION));
  EXPECT_EQ(fixtures::list_dir(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(Replacement, UnderANewNameRemovesTheOriginal) {
  fixtures::write_file(dir / "taken.jxl", "someone's");
  auto taken = reserve_destination(dir / "taken.jxl");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);  // exists: none, and the existing file stays
  EXPECT_EQ(fixtures::read_file(dir / "taken.jxl"), "someone's");
  ::unlink((dir / "taken.jxl").c_str());

  auto reserved = reserve_destination(dir / "photo.jxl");
  ASSERT_TRUE(reserved && *reserved);
  EXPECT_FALSE(fixtures::exists(dir / "photo.jxl"));  // nothing is left there if the run dies
  auto r = finalize_replacement(original, st, snapshot_file(st), temp_with("jxl data", "jxl"),
                                dir / "photo.jxl", std::move(*reserved));
  ASSERT_TRUE(r && !r->skipped);
  EXPECT_FALSE(fixtures::exists(original));
  EXPECT_EQ(fixtures::read_file(dir / "photo.jxl"), "jxl data");
  EXPECT_EQ(platform::lstat((dir / "photo.jxl").c_str())->st_mtimespec.tv_sec,
            st.st_mtimespec.tv_sec);
  EXPECT_EQ(fixtures::list_dir(dir.path()), std::vector<std::string>{"photo.jxl"});
}

// A read-only photo's mode forbids even its owner to remove attributes: the mark that says which
// file the new one replaces must still go, and the mode stay as it was.
TEST_F(Replacement, AReadOnlyPhotoUnderANewNameLosesItsMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(original.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(original.c_str(), 0444), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    const platform::Stat now = platform::lstat(original.c_str()).value();
    auto reserved = reserve_destination(dir / "photo.jxl");
    if (!reserved || !*reserved) ::_exit(11);
    auto r = finalize_replacement(original, now, snapshot_file(now), temp_with("jxl", "jxl"),
                                  dir / "photo.jxl", std::move(*reserved));
    if (!r || r->skipped) ::_exit(12);
    if (!r->warning.empty()) ::_exit(13);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 no user, 11 no reservation, 12 not replaced, 13 warned";
  const std::string jxl = dir / "photo.jxl";
  EXPECT_FALSE(platform::getxattr(jxl.c_str(), kReplacementMark, nullptr, 0, 0, 0));
  EXPECT_EQ(platform::lstat(jxl.c_str())->st_mode & 07777, 0444u);
  EXPECT_FALSE(fixtures::exists(original));
}

TEST_F(Replacement, ANameTakenAfterTheReservationIsNotReplaced) {
  auto reserved = reserve_destination(dir / "photo.jxl");
  ASSERT_TRUE(reserved && *reserved);
  fixtures::write_file(dir / "photo.jxl", "arrived meanwhile");
  auto r = finalize_replacement(original, st, snapshot_file(st), temp_with("jxl data", "jxl"),
                                dir / "photo.jxl", std::move(*reserved));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->skipped);
  EXPECT_EQ(r->reason, ImageSkipReason::DestinationExists);
  EXPECT_EQ(fixtures::read_file(dir / "photo.jxl"), "arrived meanwhile");
  EXPECT_EQ(fixtures::read_file(original), "original bytes");
  auto names = fixtures::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"photo.jpg", "photo.jxl"}));
}

TEST_F(Replacement, ChangedOrVanishedOriginalIsLeftAlone) {
  const FileSnapshot snap = snapshot_file(st);
  fixtures::write_file(original, "rewritten by someone else");
  auto r = finalize_replacement(original, st, snap, temp_with("new!"), original, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skipped);
  EXPECT_EQ(r->reason, ImageSkipReason::OriginalChanged);
  EXPECT_EQ(fixtures::read_file(original), "rewritten by someone else");
  EXPECT_EQ(fixtures::list_dir(dir.path()), std::vector<std::string>{"photo.jpg"});

  auto reserved = reserve_destination(dir / "photo.jxl");
  ::unlink(original.c_str());
  r = finalize_replacement(original, st, snap, temp_with("jxl", "jxl"), dir / "photo.jxl",
                           std::move(*reserved));
  // Gone before its attributes could be read: an OS error, and nothing of ours is left.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_TRUE(fixtures::list_dir(dir.path()).empty());  // temporary file and reservation gone
}

TEST_F(Replacement, TempFileRemovesItselfUnlessKept) {
  std::string p;
  {
    TempFile t = temp_with("x");
    p = t.path();
    EXPECT_EQ(fixtures::list_dir(dir.path()).size(), 2u);
  }
  EXPECT_FALSE(fixtures::exists(p));
  {
    TempFile t = temp_with("x");
    p = t.path();
    t.keep();
  }
  EXPECT_TRUE(fixtures::exists(p));
}

// Sets or clears the folder's immutable flag; false where it cannot (not root, or a file system
// without the flag).
bool set_immutable(const std::string& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

bool carries_clone_mark(const std::string& p) {
  return platform::getxattr(p.c_str(), brimfold::kCloneMark, nullptr, 0, 0,
                            platform::XATTR_NOFOLLOW)
      .has_value();
}

// A writer comes during the swap, the swap back fails and so does the move to a recovered name
// (the folder became immutable, and a cause that fails one rename fails the next): the original
// stays under the temporary's name. No sweep of leftover temporaries takes it, while a killed
// run's leftover temporary beside it goes.
TEST_F(Replacement, DoubleFaultLeavesTheOriginalWhereNoSweepTakesIt) {
  if (!set_immutable(dir.path(), true) || !set_immutable(dir.path(), false))
    GTEST_SKIP() << "the folder cannot be made immutable here (needs root and a file system "
                    "with the flag)";
  // The leftover: claimed, so marked, and its lock gone with the process that held it.
  auto left = claimed_sibling(original, "jxl");
  ASSERT_TRUE(left);
  const std::string leftover = left->path();
  EXPECT_TRUE(carries_clone_mark(leftover));
  left->keep();
  left->remove_now();

  auto claimed = claimed_sibling(original, "jpg");
  ASSERT_TRUE(claimed);
  const std::string temp = claimed->path();
  fixtures::write_file(temp, "new!");
  int writer = -1;
  set_after_swap_hook_for_testing([&](const std::string& held, const std::string&) {
    // A writer for the original, under the temporary's name now: the open breaks the hold (or,
    // where there is none, stays open for writing).
    writer = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(set_immutable(dir.path(), true));
  });
  auto r = finalize_replacement(original, st, snapshot_file(st), std::move(*claimed), original,
                                std::nullopt);
  set_after_swap_hook_for_testing({});
  const bool cleared = set_immutable(dir.path(), false);
  if (writer >= 0) ::close(writer);
  ASSERT_TRUE(cleared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EPERM);
  EXPECT_NE(r.error().text.find("it is at " + temp + ": "), std::string::npos) << r.error().text;
  EXPECT_EQ(fixtures::read_file(temp), "original bytes");
  EXPECT_EQ(fixtures::read_file(original), "new!");
  EXPECT_FALSE(carries_clone_mark(temp));
  EXPECT_FALSE(carries_clone_mark(original)) << "the new file is the user's now";

  // The folder's sweep as a run makes it, its age rule met, takes the leftover only.
  EXPECT_EQ(scan::sweep_conversion_temps(dir.path(), std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fixtures::exists(leftover));
  // So does the sweep of one name, an hour on.
  timespec later{};
  ::clock_gettime(CLOCK_REALTIME, &later);
  later.tv_sec += 3600;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_FALSE(brimfold::remove_if_stale(folder, std::string(file_name(temp)), later,
                                         brimfold::kStaleStagingAge, false));
  ::close(folder);
  EXPECT_EQ(fixtures::read_file(temp), "original bytes");
}

}  // namespace
