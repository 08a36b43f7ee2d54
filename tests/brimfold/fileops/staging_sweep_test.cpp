// Staging files left by a killed operation are swept at the next start; one that a live
// operation holds is never taken.
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "brimfold/src/engine.h"
#include "brimfold/src/staging.h"
#include "helpers.h"
#include "platform/rename.h"
#include "platform/xattr.h"
#include "scan/process_walk.h"
#include "support/leftover_clone.h"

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

// Root's own staging folder (the helper's, outside /tmp) takes root's clones before any name in
// the shared /tmp, and is swept as one of root's own folders.
TEST_F(StagingSweep, RootsOwnFolderComesBeforeTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string p = make("f", text_bytes(5000));
  const std::string own = path("root-staging");
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ::unsetenv("TMPDIR");
  set_root_staging_folder(own);
  auto staged = stage_clone(p);
  const auto folders = own_staging_folders();
  set_root_staging_folder("");
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  EXPECT_EQ(staged->staged_path.rfind(own + "/", 0), 0u) << staged->staged_path;
  EXPECT_NE(std::find(folders.begin(), folders.end(), own), folders.end());
  EXPECT_TRUE(remove_staged(*staged).has_value());
  EXPECT_TRUE(staging_leftovers(own).empty());
}

// Only root can put a name into a folder of root's that neither group nor others can write to:
// a clone there is the engine's, whoever owns it (a clone takes its file's owner). Where others
// can write, another user's file of that name is theirs.
TEST_F(StagingSweep, AnotherUsersCloneIsSweptOnlyWhereOnlyRootCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  const struct {
    const char* name;
    mode_t mode;
    uid_t folder_owner;
    bool theirs_swept;
  } cases[] = {
      {"root-0755", 0755, 0, true},     {"root-0700", 0700, 0, true},
      {"root-0775", 0775, 0, false},    {"root-1777", 01777, 0, false},
      {"user-0755", 0755, 4321, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(c.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    write_raw(folder + "/.brimfold.tmp.theirs", text_bytes(10));
    write_raw(folder + "/.brimfold.tmp.mine", text_bytes(10));
    const std::string theirs = test_support::name_as_clone(folder + "/.brimfold.tmp.theirs");
    const std::string mine = test_support::name_as_clone(folder + "/.brimfold.tmp.mine");
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    EXPECT_EQ(sweep_stale_staging(folder, seconds(0)), c.theirs_swept ? 2u : 1u);
    EXPECT_EQ(fs::exists(theirs), !c.theirs_swept);
    EXPECT_FALSE(fs::exists(mine));
  }
}

// Off /tmp's volume the clones are staged beside the files, where no sweep of the staging
// folders reaches: the walk of the next run sweeps the folders where it meets them.
TEST_F(StagingSweep, ProcessingWalkSweepsTheFoldersItWalksOnAnotherVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount a volume";
  const std::string image = path("vol.img"), mnt = path("mnt");
  ::mkdir(mnt.c_str(), 0755);
  const std::string cmd = "truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image +
                          " >/dev/null 2>&1 && mount -o loop " + image + " " + mnt + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
  struct Cleanup {
    std::string mnt;
    ~Cleanup() { ::umount2(mnt.c_str(), MNT_DETACH); }
  } cleanup{mnt};
  ::mkdir((mnt + "/d").c_str(), 0755);
  ::mkdir((mnt + "/d/sub").c_str(), 0755);
  ::mkdir((mnt + "/elsewhere").c_str(), 0755);
  ::mkdir((mnt + "/d/open").c_str(), 0755);
  ::chmod((mnt + "/d/open").c_str(), 01777);
  write_raw(mnt + "/d/f.txt", text_bytes(1000));
  write_raw(mnt + "/d/sub/g.txt", text_bytes(1000));

  struct Case {
    const char* where;  // below the volume
    bool locked;
    uid_t owner;
    bool swept;
  };
  const Case cases[] = {
      {"d", false, 0, true},           // left by a killed run beside its file
      {"d/sub", false, 0, true},       // in a folder below the root
      {"d/sub", true, 0, false},       // a live operation holds it
      {"d", false, 4321, true},        // a clone of someone else's file, staged by root
      {"d/open", false, 4321, false},  // someone else's, where others can write
      {"elsewhere", false, 0, false},  // in a folder the run does not walk
  };
  std::vector<std::string> names;
  std::vector<int> locks;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string made = mnt + "/" + cases[i].where + "/.brimfold.tmp.case" + std::to_string(i);
    write_raw(made, text_bytes(500));
    const std::string p = test_support::name_as_clone(made);
    ASSERT_EQ(::chown(p.c_str(), cases[i].owner, cases[i].owner), 0);
    if (cases[i].locked) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
    names.push_back(p);
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Changed just now: the usual age keeps every one of them.
  const auto young = vortle::scan::walk_process_paths({mnt + "/d"}, cancel);
  EXPECT_EQ(young.list.size(), 2u) << "staging files are never listed";
  for (const std::string& p : names) EXPECT_TRUE(fs::exists(p)) << p;

  (void)vortle::scan::walk_process_paths({mnt + "/d"}, cancel, seconds(0));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(fs::exists(names[i]), !cases[i].swept) << names[i];
  EXPECT_TRUE(fs::exists(mnt + "/d/f.txt"));
  EXPECT_TRUE(fs::exists(mnt + "/d/sub/g.txt"));
  for (int fd : locks) ::close(fd);
  for (const std::string& p : names) ::unlink(p.c_str());
}

// A killed photo conversion leaves its hidden temporaries beside the photo: the next run's walk
// sweeps them by the clones' rules (stale, unlocked, the user's own), and never lists them.
TEST_F(StagingSweep, ProcessingWalkSweepsConversionLeftovers) {
  const std::string d = path("photos");
  ::mkdir(d.c_str(), 0755);
  write_raw(d + "/p.jpg", text_bytes(1000));
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool locked;
    uid_t owner;
    bool swept;
    bool marked = true;  // as the conversion marks its temporaries
  };
  const uid_t me = ::geteuid();
  const std::string other = "fedcba9876543210fedcba9876543210";
  std::vector<Case> cases = {
      {".vl-" + hex + ".jxl", false, me, true},   // left by a killed conversion
      {".vl-" + hex + ".jpg", true, me, false},   // a live branch holds it
      {".vl-" + hex + ".JPG", false, me, false},  // not the conversion's name form
      {".vl-0123.jxl", false, me, false},         // nor this
      {"p.jpg (Vortle recovered 2026-01-02 030405)", false, me, false},
      // Unmarked: a user's photo that a failed swap back left under the temporary's name.
      {".vl-" + other + ".jpg", false, me, false, false},
  };
  if (me == 0) cases.push_back({".vl-" + hex + ".png", false, 4321, false});  // another user's
  std::vector<int> locks;
  for (const Case& c : cases) {
    const std::string p = d + "/" + c.name;
    write_raw(p, text_bytes(500));
    if (c.marked) {
      ASSERT_TRUE(platform::setxattr(p.c_str(), kCloneMark, "", 0, 0, 0).has_value());
    }
    if (c.owner != me) {
      ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
    }
    if (c.locked) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto walked = vortle::scan::walk_process_paths({d}, cancel, seconds(0));
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < walked.list.size(); ++i)
    listed.push_back(fs::path(vortle::scan::scan_entry_path(walked.list, i)).filename());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".vl-0123.jxl", ".vl-" + hex + ".JPG", "p.jpg",
                                              "p.jpg (Vortle recovered 2026-01-02 030405)"}))
      << "no temporary is listed";
  for (const Case& c : cases) EXPECT_EQ(fs::exists(d + "/" + c.name), !c.swept) << c.name;
  for (int fd : locks) ::close(fd);
}

// A swap whose way back failed leaves the user's file under the clone's name: the name names the
// clone's inode, not this one's, so no sweep takes it, however old it is; a clone left alone
// there is taken.
TEST_F(StagingSweep, UsersFileUnderACloneNameIsNeverSwept) {
  const Bytes data = text_bytes(5000);
  const std::string p = make("f", data);
  auto staged = stage_clone(p);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  const std::string clone = staged->staged_path;
  staged->lock.reset();
  ASSERT_TRUE(platform::renamex_np(clone.c_str(), p.c_str(), platform::RENAME_SWAP));
  EXPECT_EQ(sweep_stale_staging(stage_, seconds(0)), 0u);
  EXPECT_EQ(read_all(clone), data) << "the user's file is where the failed swap left it";
  // Put back, the clone itself is swept.
  ASSERT_TRUE(platform::renamex_np(clone.c_str(), p.c_str(), platform::RENAME_SWAP));
  EXPECT_EQ(sweep_stale_staging(stage_, seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_EQ(read_all(p), data);
}

// After a swap the staging name holds the file it replaced until its removal reaches the disk;
// a power cut or a kill before that leaves it under a name that names the clone's inode. It is
// swept when the clone stands beside it and holds all it holds: the same bytes (the clone's
// compressed ones read as the original), mode, owner and attributes. A change made to it after
// the copy was taken (the user's) keeps it.
TEST_F(StagingSweep, AReplacedFileIsSweptOnlyWhenTheFileThatReplacedItHoldsTheSame) {
  const Bytes data = text_bytes(120000);
  const struct {
    const char* name;
    bool other_bytes, other_mode, late_attribute, clone_elsewhere, swept;
  } cases[] = {
      {"the same", false, false, false, false, true},
      {"other bytes", true, false, false, false, false},
      {"another mode", false, true, false, false, false},
      {"an attribute set late", false, false, true, false, false},
      {"the clone not in this folder", false, false, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = make("f" + std::to_string(n++), data);
    auto r = compress_path(p, test_options(), nullptr);
    ASSERT_TRUE(r && r->get_if<CompressOutcome::Compressed>()) << "not compressed";
    struct ::stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const std::uint64_t named = c.clone_elsewhere ? st.st_ino + 1000000 : st.st_ino;
    const std::string left =
        path(".brimfold.tmp.0e8f-replaced-" + std::to_string(n) + "." + std::to_string(named));
    Bytes bytes = data;
    if (c.other_bytes) bytes[5000] ^= 1;
    write_raw(left, bytes);
    ASSERT_EQ(::chmod(left.c_str(), c.other_mode ? 0600 : st.st_mode & 07777), 0);
    if (c.late_attribute) {
      ASSERT_TRUE(vortle::platform::setxattr(left.c_str(), "user.late", "1", 1, 0, 0));
    }
    EXPECT_EQ(sweep_stale_staging(dir_, seconds(0)), c.swept ? 1u : 0u);
    EXPECT_EQ(fs::exists(left), !c.swept);
    EXPECT_EQ(read_all(p), data);
    ::unlink(left.c_str());
  }
}

}  // namespace
}  // namespace fileops_test
