/*
 * Stages clones of files and checks where each lands, what it carries over from the original and
 * what remains after removal, then checks path resolution that refuses symbolic links. Tests that
 * leave TMPDIR alone expect the clone in stage_; those that unset it expect the per-user folder
 * or, for a file on a separately mounted volume, the file's own folder. Tests that mount a volume
 * or act as another user need root and skip without it. Results obtained as another user come back
 * through a pipe.
 */
#include "brimfold/src/staging.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <regex>

#include "brimfold/src/fsops.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

// Lower-case version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
// regex_match must cover the whole string, so callers cut off the prefix and the inode suffix
// first.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class Staging : public TempDir {};

TEST_F(Staging, CloneInTmpdirWithTheOriginalsState) {
  const std::string p = make("f", text_bytes(10000));
  ::chmod(p.c_str(), 0640);
  auto s = stage_clone(p);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const std::string prefix = stage_ + "/.brimfold.tmp.";
  ASSERT_TRUE(s->staged_path.starts_with(prefix)) << s->staged_path;
  // The random name, then the clone's own inode: the name proves what it holds.
  const std::string tail = s->staged_path.substr(prefix.size());
  // A UUID has no dot, so the first dot ends the random part. In a tail of the form UUID.1234,
  // everything after the dot is the inode, compared below with the clone's own.
  const std::size_t dot = tail.find('.');
  ASSERT_NE(dot, std::string::npos) << tail;
  EXPECT_TRUE(std::regex_match(tail.substr(0, dot), kUuid)) << tail;
  EXPECT_EQ(s->identity.has_value(), ::geteuid() == 0);
  const platform::Stat orig = lst(p), clone = lst(s->staged_path);
  EXPECT_EQ(tail.substr(dot + 1), std::to_string(clone.st_ino));
  EXPECT_EQ(clone.st_mode, orig.st_mode);
  EXPECT_EQ(clone.st_uid, orig.st_uid);
  EXPECT_EQ(clone.st_gid, orig.st_gid);
  // The snapshot describes the original, not the clone: it holds the inode and fingerprint of p,
  // while the clone's inode appears only in its name.
  EXPECT_EQ(s->snapshot.inode, orig.st_ino);
  EXPECT_EQ(s->snapshot.fingerprint, metadata_fingerprint(p).value());
  EXPECT_EQ(read_all(s->staged_path), read_all(p));
  EXPECT_TRUE(remove_staged(*s).has_value());
  EXPECT_FALSE(fs::exists(s->staged_path));
}

TEST_F(Staging, PerUserFolderInTmp) {
  ::unsetenv("TMPDIR");
  const std::string p = make("f", text_bytes(10000));
  auto s = stage_clone(p);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const std::string mine = per_user_staging_dir(::geteuid());
  EXPECT_TRUE(s->staged_path.starts_with(mine + "/.brimfold.tmp.")) << s->staged_path;
  // The mode is checked on the folder itself, so one that already existed before this run must be
  // just as private as one made by this call.
  const platform::Stat d = lst(mine);
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  (void)remove_staged(*s);
}

TEST_F(Staging, UnusablePerUserFolderGivesAFreshOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a test user";
  // A test user of our own, so that the shared per-user folders of others are never touched.
  const uid_t uid = 54000 + static_cast<uid_t>(::getpid() % 1000);
  const std::string mine = per_user_staging_dir(uid);
  const std::string elsewhere = path("elsewhere");
  ::mkdir(elsewhere.c_str(), 0700);
  ::chown(elsewhere.c_str(), uid, uid);
  ::chown(dir_.c_str(), uid, uid);
  const std::string p = make("f", text_bytes(10000));
  ::chown(p.c_str(), uid, uid);
  ::unsetenv("TMPDIR");

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Each case spoils one property only. The link points to a folder that the test user owns with
  // mode 0700, the second folder has the right mode but stays root's because it is not chowned,
  // and the third has the right owner but is open to reading by others.
  const Case cases[] = {
      {"link to a directory", [&] { ::symlink(elsewhere.c_str(), mine.c_str()); }},
      {"another user's", [&] { ::mkdir(mine.c_str(), 0700); }},
      {"mode 0755",
       [&] {
         ::mkdir(mine.c_str(), 0755);
         ::chown(mine.c_str(), uid, uid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Only a status comes back from run_as, so the staged path is sent through the pipe. The clone
    // is left in place because the checks below need its folder.
    const int status = run_as(uid, uid, [&] {
      auto s = stage_clone(p);
      if (!s) return 1;
      (void)!::write(pipefd[1], s->staged_path.data(), s->staged_path.size());
      return 0;
    });
    ::close(pipefd[1]);
    // The write end is closed by now, so a callback that failed before writing gives end of file
    // instead of a read that blocks. Reading one byte less than the zeroed buffer holds keeps the
    // text terminated.
    char buf[512] = {};
    (void)!::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    EXPECT_EQ(status, 0);
    const std::string staged = buf;
    const std::string fresh_prefix = mine + ".";
    ASSERT_TRUE(staged.starts_with(fresh_prefix)) << staged;
    // Cutting at the last slash leaves the folder, which must be the usual per-user name, a dot
    // and a UUID.
    const std::string fresh = staged.substr(0, staged.rfind('/'));
    EXPECT_TRUE(std::regex_match(fresh.substr(fresh_prefix.size()), kUuid)) << fresh;
    const platform::Stat d = lst(fresh);
    EXPECT_EQ(d.st_mode & 0777, 0700u);
    EXPECT_EQ(d.st_uid, uid);
    // The next case creates its own entry at the same name, so both folders must go. Removing mine
    // takes away the link itself in the first case, not the folder it points to.
    std::error_code ec;
    fs::remove_all(fresh, ec);
    fs::remove(mine, ec);
  }
}

TEST_F(Staging, RootStagesOnlyWhereOnlyRootCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a separate volume";
  const std::string mnt = path("vol");
  ::mkdir(mnt.c_str(), 0755);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0775") != 0)
    GTEST_SKIP() << "cannot mount tmpfs";
  ::unsetenv("TMPDIR");  // and /tmp is on another volume than the mount
  const std::string p = mnt + "/f";
  write_raw(p, text_bytes(10000));
  // Mode 0775 lets the group write to the volume's root, the only folder beside the file, so root
  // must refuse. With 0755 below, the same file is staged there.
  auto s = stage_clone(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(s.error().to_string(),
            "no staging directory on this volume that only root can write to");
  EXPECT_TRUE(staging_leftovers(mnt).empty());

  ::chmod(mnt.c_str(), 0755);
  auto t = stage_clone(p);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_TRUE(t->staged_path.starts_with(mnt + "/.brimfold.tmp.")) << t->staged_path;
  (void)remove_staged(*t);
  ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(Staging, BareFileNameStagesBesideItAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a separate volume";
  const std::string mnt = path("vol");
  ::mkdir(mnt.c_str(), 0755);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount tmpfs";
  // This range, 55000 to 55999, does not overlap the 54000 to 54999 used for the unusable per-user
  // folders.
  const uid_t uid = 55000 + static_cast<uid_t>(::getpid() % 1000);
  ::chown(mnt.c_str(), uid, uid);
  write_raw(mnt + "/a.txt", text_bytes(5000));
  ::chown((mnt + "/a.txt").c_str(), uid, uid);
  ::unsetenv("TMPDIR");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const int status = run_as(uid, uid, [&] {
    if (::chdir(mnt.c_str()) != 0) return 3;
    // A bare name has an empty parent, so the clone must be named relative to the working
    // directory, with a leading dot and slash. The chdir before it makes that directory the
    // mounted volume.
    auto s = stage_clone("a.txt");
    if (!s) return 1;
    (void)!::write(pipefd[1], s->staged_path.data(), s->staged_path.size());
    (void)remove_staged(*s);
    return 0;
  });
  ::close(pipefd[1]);
  char buf[512] = {};
  (void)!::read(pipefd[0], buf, sizeof buf - 1);
  ::close(pipefd[0]);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::string(buf).starts_with("./.brimfold.tmp.")) << buf;
  EXPECT_TRUE(staging_leftovers(mnt).empty());
  ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST(StagingPaths, ParentsAndRootWalk) {
  EXPECT_EQ(parent_of("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(parent_of("/x"), "/");
  // An empty parent means the current folder and is a valid answer; nullopt, as for the root or an
  // empty path, means there is no parent at all.
  EXPECT_EQ(parent_of("c.txt"), "");
  EXPECT_EQ(parent_of("a//b/./c/"), "a/b");
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
  auto none = stage_clone("/");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "target has no parent directory");
  // The explicit length of 4 keeps the NUL and the b after it; built from the literal alone, the
  // string would end at /a.
  EXPECT_EQ(stage_clone(std::string("/a\0b", 4)).error().to_string(), "path contains a NUL byte");

  EXPECT_EQ(open_beneath_root("rel/x").error().to_string(), "path must be absolute");
  EXPECT_EQ(open_beneath_root("//").error().to_string(), "path has no file component");
  auto ok = open_beneath_root("/etc/passwd");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->file_inode, lst("/etc/passwd").st_ino);
  EXPECT_EQ(ok->parent_inode, lst("/etc").st_ino);
}

// The folder is found without following a link, by the kernel's one resolution or, where the
// call is missing (ENOSYS) or a sandbox refuses it (EPERM), by the walk from the root.
TEST_F(Staging, FolderFoundWithoutLinksWithOrWithoutTheResolutionCall) {
  const std::string real = path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const std::string file = make("real/f", text_bytes(100));
  ASSERT_EQ(::symlink(real.c_str(), path("link").c_str()), 0);
  for (int refused : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(refused);
    // A seccomp filter cannot be taken off again, so it is installed in a child that ends with its
    // case.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (refused != 0) {
        // The filter loads the system call number and compares it with openat2. A match falls
        // through to the return of the chosen errno; any other number skips one instruction and is
        // allowed.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refused)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        // Without no_new_privs the kernel refuses a filter from a process that lacks
        // CAP_SYS_ADMIN.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
          ::_exit(3);
      }
      auto ok = open_beneath_root(file);
      if (!ok || ok->file_inode != lst(file).st_ino) ::_exit(1);
      if (open_beneath_root(path("link") + "/f").has_value()) ::_exit(2);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the file not found, 2: the link followed, 3: no filter";
  }
}

TEST_F(Staging, SeenFingerprintHoldsOnlyWhileTheChangeTimeStays) {
  const std::string p = make("f", text_bytes(10000));
  FileSnapshot seen = snapshot_from_stat(lst(p));
  seen.fingerprint = metadata_fingerprint(p).value();
  auto same = stage_clone(p, -1, &seen);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(same->snapshot, seen);
  (void)remove_staged(*same);

  // An attribute set after the look moves only the change time: it is hashed again.
  ASSERT_TRUE(platform::setxattr(p.c_str(), "late", "x", 1, 0, 0).has_value());
  auto moved = stage_clone(p, -1, &seen);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  // The status comparison still holds after the attribute was set, so it cannot reveal the change;
  // only a newly computed fingerprint can match the file as it is now.
  EXPECT_TRUE(moved->snapshot.same_status(seen));
  EXPECT_EQ(moved->snapshot.fingerprint, metadata_fingerprint(p).value());
  EXPECT_NE(moved->snapshot, seen);
  (void)remove_staged(*moved);
}

TEST_F(Staging, SecondCloneFromTheFirst) {
  const std::string p = make("f", text_bytes(10000));
  ::chmod(p.c_str(), 0604);
  ASSERT_TRUE(platform::setxattr(p.c_str(), "note", "kept", 4, 0, 0).has_value());
  auto first = stage_clone(p);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = clone_again(*first);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_NE(second->staged_path, first->staged_path);
  EXPECT_EQ(parent_of(second->staged_path), parent_of(first->staged_path));
  // The second clone keeps the snapshot of the original file rather than one of the first clone,
  // but has a lock of its own, so either can be removed without the other.
  EXPECT_EQ(second->snapshot, first->snapshot);
  EXPECT_EQ(second->identity, first->identity);
  EXPECT_NE(second->lock, first->lock);
  EXPECT_EQ(read_all(second->staged_path), read_all(p));
  EXPECT_EQ(lst(second->staged_path).st_mode, lst(p).st_mode);
  EXPECT_EQ(metadata_fingerprint(second->staged_path).value(), metadata_fingerprint(p).value());
  (void)remove_staged(*first);
  (void)remove_staged(*second);
  EXPECT_TRUE(staging_leftovers(stage_).empty());
}

TEST_F(Staging, RootWalkRefusesLinks) {
  const std::string real = path("real");
  ::mkdir(real.c_str(), 0755);
  write_raw(real + "/f", text_bytes(10));
  ::symlink("real", path("via").c_str());
  ::symlink("f", (real + "/lf").c_str());
  // The link is refused both as a folder on the way and, in the next check, as the last component.
  // The plain path must succeed, which shows that the refusals come from the links.
  EXPECT_FALSE(open_beneath_root(path("via") + "/f").has_value());
  EXPECT_FALSE(open_beneath_root(real + "/lf").has_value());
  EXPECT_TRUE(open_beneath_root(real + "/f").has_value());
  EXPECT_TRUE(open_beneath_root(real + "/../real/f").has_value()) << "\"..\" is a name";
}

}  // namespace
}  // namespace fileops_test
