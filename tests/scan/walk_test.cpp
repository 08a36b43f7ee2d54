// Walks of small temporary trees.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "qos/qos.h"
#include "scan/dir_walk.h"
#include "scan/process_walk.h"
#include "scan/roots.h"
#include "scan_test_util.h"

namespace {

using namespace vortle::scan;
using scantest::listed_paths;
using scantest::TempTree;
using scantest::walk;

TEST(Walk, CountsListsAndSortsATree) {
  TempTree t;
  t.file("b/one.JPG", 5000);
  t.file("a/two.jpeg", 10);
  t.file("a/c/three", 0);
  t.file("a-c/four", 1);
  t.file(".brimfold.tmp.3f2a", 100);    // the engine's staged clone
  t.file(".brimfold.tmp.dir/five", 7);  // a folder with that prefix is walked
  const WalkResult r = walk({t.root()});
  ASSERT_EQ(r.roots.size(), 1u);
  const RootResult& root = r.roots[0];
  EXPECT_EQ(root.status, RootStatus::complete);
  EXPECT_FALSE(root.scannedPath.has_value());
  EXPECT_FALSE(root.message.has_value());
  EXPECT_EQ(root.counters.files, 5u);
  EXPECT_EQ(root.counters.logicalBytes, 5018u);
  EXPECT_EQ(root.counters.jpegFiles, 2u);
  EXPECT_GE(root.counters.jpegBytes, 5000u);
  EXPECT_EQ(root.counters.bytes, [&] {
    std::uint64_t sum = 0;
    for (auto rel :
         {"b/one.JPG", "a/two.jpeg", "a/c/three", "a-c/four", ".brimfold.tmp.dir/five"}) {
      struct ::stat st {};
      ::lstat(t.path(rel).c_str(), &st);
      sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return sum;
  }());
  EXPECT_EQ(
      listed_paths(r.list),
      (std::vector<std::string>{t.path(".brimfold.tmp.dir/five"), t.path("a/two.jpeg"),
                                t.path("a-c/four"), t.path("a/c/three"), t.path("b/one.JPG")}));
  EXPECT_EQ(r.list.total_bytes(), 5018u);
  EXPECT_FALSE(r.partial);
}

TEST(Walk, HardLinksCountOnceAcrossRoots) {
  TempTree t;
  const std::string f = t.file("x/f", 42);
  t.dir("y");
  ASSERT_EQ(::link(f.c_str(), t.path("x/g").c_str()), 0);
  ASSERT_EQ(::link(f.c_str(), t.path("y/h").c_str()), 0);

  std::atomic<int> shown{0};
  const WalkFilter count = [&](const FileStat& s) {
    EXPECT_EQ(s.nlink, 3u);
    ++shown;
    return true;
  };
  const WalkResult one = walk({t.root()}, count);
  EXPECT_EQ(one.roots[0].counters.files, 1u);
  EXPECT_EQ(one.roots[0].counters.linkedFiles, 1u);
  EXPECT_EQ(one.roots[0].counters.extraLinks, 2u);
  EXPECT_EQ(one.list.size(), 1u);
  EXPECT_EQ(shown.load(), 1);

  // Under two roots of one call: the second root meets only further links, including a file root.
  const WalkResult two = walk({t.path("x"), t.path("y"), t.path("y/h")});
  EXPECT_EQ(two.roots[0].counters.files, 1u);
  EXPECT_EQ(two.roots[0].counters.extraLinks, 1u);
  EXPECT_EQ(two.roots[1].counters.files, 0u);
  EXPECT_EQ(two.roots[1].counters.extraLinks, 1u);
  EXPECT_EQ(two.roots[2].status, RootStatus::skipped);  // inside y
  EXPECT_EQ(two.list.size(), 1u);

  const WalkResult file_root = walk({t.path("x"), t.path("y/h")});
  EXPECT_EQ(file_root.roots[1].status, RootStatus::complete);
  EXPECT_EQ(file_root.roots[1].counters.files, 0u);
  EXPECT_EQ(file_root.roots[1].counters.extraLinks, 1u);
}

TEST(Walk, SymbolicLinksAreCountedNotFollowed) {
  TempTree t;
  t.file("target/inner", 3);
  t.file("plain", 2);
  t.dir("walked");
  t.link(t.path("target"), "walked/to_dir");
  t.link(t.path("plain"), "walked/to_file");
  t.link(t.path("missing"), "walked/dangling");
  const WalkResult r = walk({t.path("walked")});
  EXPECT_EQ(r.roots[0].counters.symlinks, 3u);
  EXPECT_EQ(r.roots[0].counters.files, 0u);
  EXPECT_TRUE(r.list.empty());
}

TEST(Walk, RootKinds) {
  TempTree t;
  t.file("dir/f", 4);
  t.file("single", 9);
  t.link(t.path("dir"), "to_dir");
  t.link(t.path("single"), "to_file");
  t.link(t.path("nothing"), "dangling");
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);

  const WalkResult r = walk({t.path("to_dir"), t.path("to_file"), t.path("dangling"),
                             t.path("nothing"), t.path("fifo"), t.path("single")});
  ASSERT_EQ(r.roots.size(), 6u);
  // A link to a folder is walked at its target.
  EXPECT_EQ(r.roots[0].status, RootStatus::complete);
  EXPECT_EQ(r.roots[0].path, t.path("to_dir"));
  EXPECT_EQ(r.roots[0].scannedPath, t.path("dir"));
  EXPECT_EQ(r.roots[0].counters.files, 1u);
  EXPECT_EQ(r.roots[1].status, RootStatus::skipped);
  EXPECT_EQ(r.roots[1].message, kLinkMessage);
  EXPECT_EQ(r.roots[2].status, RootStatus::failed);
  EXPECT_EQ(r.roots[2].message, "No such file or directory (os error 2)");
  EXPECT_EQ(r.roots[3].status, RootStatus::failed);
  EXPECT_EQ(r.roots[3].counters, ScanCounters{});
  EXPECT_EQ(r.roots[4].status, RootStatus::skipped);
  EXPECT_EQ(r.roots[4].message, kNotFileMessage);
  // A file root is listed under its folder.
  EXPECT_EQ(r.roots[5].status, RootStatus::complete);
  EXPECT_EQ(r.roots[5].counters.files, 1u);
  EXPECT_FALSE(r.roots[5].scannedPath.has_value());
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_EQ(r.roots[k].elapsedMs, 0u);
    EXPECT_FALSE(r.roots[k].scannedPath.has_value());
  }
  // Sorted by folder bytes: the tree's own folder before its subfolder.
  EXPECT_EQ(listed_paths(r.list), (std::vector<std::string>{t.path("single"), t.path("dir/f")}));
  EXPECT_FALSE(r.partial);

  // A staged clone given as a root is never listed either.
  t.file(".brimfold.tmp.abc", 5);
  const WalkResult staged = walk({t.path(".brimfold.tmp.abc")});
  EXPECT_EQ(staged.roots[0].counters.files, 0u);
  EXPECT_TRUE(staged.list.empty());
}

TEST(Walk, HomeExpansionReportsThePathAsGiven) {
  TempTree t;
  t.file("Documents/a", 1);
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  // A home given through a link: the walk reports where it really went.
  t.link(t.root(), "home");
  ::setenv("HOME", t.path("home").c_str(), 1);
  const WalkResult r = walk({"~/Documents", t.path("Documents")});
  if (saved)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(r.roots[0].path, "~/Documents");
  EXPECT_EQ(r.roots[0].scannedPath, t.path("Documents"));
  EXPECT_EQ(r.roots[0].counters.files, 1u);
  EXPECT_EQ(r.roots[1].message, "Inside ~/Documents, which is already counted.");
}

// A root still relative after the home-folder expansion: a command line's roots are taken from
// the working folder, the window's fail on their own with the refusal; a NUL byte never passes.
TEST(Walk, RelativeRootsAsTheCallerTakesThem) {
  TempTree t;
  t.file("rel/f", 3);
  t.file("abs/g", 5);
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  const std::string nul = t.path("abs") + std::string("\0/x", 3);
  struct Case {
    std::string root;
    RelativeRoots relative;
    RootStatus status;
    std::string message;  // empty: no message, and the root was walked
    std::uint64_t files;
  } cases[] = {
      {"rel", RelativeRoots::fromWorkingFolder, RootStatus::complete, "", 1},
      {"./rel/f", RelativeRoots::fromWorkingFolder, RootStatus::complete, "", 1},
      {"rel", RelativeRoots::refused, RootStatus::failed, relative_path_message("rel"), 0},
      {"~", RelativeRoots::refused, RootStatus::failed, relative_path_message("~"), 0},
      {"", RelativeRoots::refused, RootStatus::failed, relative_path_message(""), 0},
      {t.path("abs"), RelativeRoots::refused, RootStatus::complete, "", 1},
      {nul, RelativeRoots::refused, RootStatus::failed, kNulPathMessage, 0},
      {nul, RelativeRoots::fromWorkingFolder, RootStatus::failed, kNulPathMessage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::atomic<bool> cancel{false};
    WalkProgress progress;
    const WalkResult r = walk_paths(
        {c.root, t.path("abs")}, [](const FileStat&) { return true; }, cancel, progress,
        c.relative);
    ASSERT_EQ(r.roots.size(), 2u);
    EXPECT_EQ(r.roots[0].path, c.root);
    EXPECT_EQ(r.roots[0].status, c.status);
    EXPECT_EQ(r.roots[0].counters.files, c.files);
    if (c.message.empty()) {
      EXPECT_FALSE(r.roots[0].message.has_value());
    } else {
      EXPECT_EQ(r.roots[0].message, c.message);
      EXPECT_EQ(r.roots[0].counters.otherErrors, 1u);
      EXPECT_FALSE(r.roots[0].scannedPath.has_value());
      EXPECT_EQ(progress.errors.load(), 1u);
    }
    // The other root of the batch is walked whatever happened to the first (unless the first
    // was that very folder).
    if (c.root != t.path("abs")) {
      EXPECT_EQ(r.roots[1].status, RootStatus::complete);
      EXPECT_EQ(r.roots[1].counters.files, 1u);
    }
  }
  std::filesystem::current_path(old_cwd);
}

// Without HOME a "~/" root is still the user's: the account's home folder stands in, never a
// "~" folder under the working folder.
TEST(Walk, HomeRootsWithoutHomeUseTheAccountsHomeFolder) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/')
    GTEST_SKIP() << "no home folder in the user database";
  std::string tmpl = std::string(pw->pw_dir) + "/.vortle-walk-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "the home folder is not writable";
  const std::string made = tmpl;
  const std::string name = made.substr(made.rfind('/') + 1);
  std::ofstream(made + "/f") << "12345";
  TempTree cwd;
  cwd.file("~/" + name + "/f", 9);  // what a relative "~/..." would reach
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.root());
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::unsetenv("HOME");

  std::atomic<bool> cancel{false};
  WalkProgress progress;
  const WalkResult r = walk_paths(
      {"~/" + name}, [](const FileStat&) { return true; }, cancel, progress,
      RelativeRoots::refused);

  if (saved) ::setenv("HOME", keep.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(made);
  ASSERT_EQ(r.roots.size(), 1u);
  EXPECT_EQ(r.roots[0].status, RootStatus::complete);
  EXPECT_EQ(r.roots[0].counters.files, 1u);
  EXPECT_EQ(r.roots[0].counters.logicalBytes, 5u);
  EXPECT_EQ(r.roots[0].scannedPath, std::filesystem::canonical(pw->pw_dir).string() + "/" + name);
}

TEST(Walk, EmptyRootList) {
  const WalkResult r = walk({});
  EXPECT_TRUE(r.roots.empty());
  EXPECT_TRUE(r.list.empty());
  EXPECT_FALSE(r.partial);
}

TEST(Walk, WideAndDeepTreesCountEveryFileOnceAndFeedProgress) {
  TempTree t;
  // 70 subfolders (64 single dispatches and a batch), 300 in another folder (a full batch of
  // 256), one chain 40 deep, and a folder of 300 files (counter hand-overs every 256).
  std::size_t expected = 0;
  for (int i = 0; i < 70; ++i, ++expected) t.file("wide70/d" + std::to_string(i) + "/f", 1);
  for (int i = 0; i < 300; ++i, ++expected) t.file("wide300/d" + std::to_string(i) + "/f", 2);
  std::string deep = "deep";
  for (int i = 0; i < 40; ++i, ++expected) {
    deep += "/l";
    t.file(deep + "/f", 3);
  }
  for (int i = 0; i < 300; ++i, ++expected) t.file("many/f" + std::to_string(i), 0);

  std::atomic<bool> cancel{false};
  WalkProgress progress;
  std::mutex m;
  std::set<std::string> hooked;
  progress.hook = [&](std::string_view folder, std::string_view name, std::uint64_t) {
    std::lock_guard lock(m);
    hooked.insert(std::string(folder) + "/" + std::string(name));
  };
  const WalkFilter all = [](const FileStat&) { return true; };
  const WalkResult r = walk_paths({t.root()}, all, cancel, progress);
  EXPECT_EQ(r.roots[0].counters.files, expected);
  EXPECT_EQ(r.list.size(), expected);
  EXPECT_EQ(progress.files.load(), expected);
  EXPECT_EQ(progress.bytes.load(), r.roots[0].counters.bytes);
  EXPECT_EQ(progress.errors.load(), 0u);
  EXPECT_EQ(hooked.size(), expected);
  const auto paths = listed_paths(r.list);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), hooked);
}

TEST(Walk, CancelBeforeTheCall) {
  TempTree t;
  t.file("a/f", 1);
  t.file("b/f", 1);
  std::atomic<bool> cancel{true};
  WalkProgress progress;
  const WalkFilter all = [](const FileStat&) { return true; };
  const WalkResult r = walk_paths({t.path("a"), t.path("missing"), t.path("b"), t.path("a/f")}, all,
                                  cancel, progress);
  EXPECT_EQ(r.roots[0].status, RootStatus::notScanned);
  EXPECT_EQ(r.roots[1].status, RootStatus::failed);
  EXPECT_EQ(r.roots[2].status, RootStatus::notScanned);
  EXPECT_EQ(r.roots[3].status, RootStatus::skipped);  // inside a, still reported as such
  EXPECT_EQ(r.roots[0].counters, ScanCounters{});
  EXPECT_FALSE(r.roots[0].message.has_value());
  EXPECT_TRUE(r.list.empty());
  EXPECT_TRUE(r.partial);
}

TEST(Walk, CancelDuringAWalkLeavesItPartialAndLaterRootsNotScanned) {
  TempTree t;
  for (int i = 0; i < 200; ++i) t.file("a/d" + std::to_string(i) + "/f", 1);
  t.file("b/f", 1);
  std::atomic<bool> cancel{false};
  WalkProgress progress;
  progress.hook = [&](std::string_view, std::string_view, std::uint64_t) { cancel.store(true); };
  const WalkFilter all = [](const FileStat&) { return true; };
  const WalkResult r = walk_paths({t.path("a"), t.path("b")}, all, cancel, progress);
  EXPECT_EQ(r.roots[0].status, RootStatus::partial);
  EXPECT_GE(r.roots[0].counters.files, 1u);
  EXPECT_LT(r.roots[0].counters.files, 200u);
  EXPECT_EQ(r.roots[0].counters.files, r.list.size());  // what was found stays listed
  EXPECT_EQ(r.roots[1].status, RootStatus::notScanned);
  EXPECT_TRUE(r.partial);
}

// A context for one root, as walk_paths builds it.
struct Ctx {
  WalkFilter filter = [](const FileStat&) { return true; };
  std::atomic<bool> cancel{false};
  WalkProgress progress;
  HardLinkSet links;
  PathSet excluded;
  WalkContext make(const std::string& root) {
    struct ::stat st {};
    ::lstat(root.c_str(), &st);
    return WalkContext(vortle::qos::pool_thread_count() + 1, filter, cancel, progress, links,
                       excluded, nullptr, static_cast<std::int64_t>(st.st_dev), false);
  }
};

TEST(DirectoryWalk, CancelledJobsStopAtOnce) {
  TempTree t;
  t.file("d/f", 1);
  Ctx c;
  c.cancel = true;
  WalkContext ctx = c.make(t.root());
  vortle::qos::run_in_pool([&] {
    tbb::task_group scope;
    read_directory(scope, ctx, t.root(), 0);
    walk_directory_batch(scope, ctx, {t.path("d"), t.path("missing")}, 0);
    scope.wait();
  });
  EXPECT_TRUE(ctx.partial.load());
  ScanCounters sum;
  EXPECT_TRUE(take_root_list(ctx, sum).empty());
  EXPECT_EQ(sum, ScanCounters{});  // not even the missing folder was looked at
}

// A batch is one job, but a thread with nothing to do takes some of its folders: here each
// folder's file blocks its thread until a second folder of the batch is being read, which never
// happens when one thread walks the whole batch (the wait then ends only at its guard).
TEST(DirectoryWalk, IdleThreadsTakeFoldersOfABatch) {
  if (vortle::qos::pool_thread_count() < 2) GTEST_SKIP() << "a pool of one thread";
  TempTree t;
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) {
    t.file("d" + std::to_string(i) + "/f", 4);
    t.file("d" + std::to_string(i) + "/sub/g", 1);  // dispatched from inside the batch
    folders.push_back(t.path("d" + std::to_string(i)));
  }
  Ctx c;
  std::mutex m;
  std::condition_variable met;
  std::set<std::string> entered;
  std::set<std::thread::id> threads;
  bool gave_up = false;
  c.progress.hook = [&](std::string_view folder, std::string_view name, std::uint64_t) {
    if (name != "f") return;
    std::unique_lock lock(m);
    entered.insert(std::string(folder));
    threads.insert(std::this_thread::get_id());
    met.notify_all();
    // Only a guard against a hang: a walk that shares the batch out never waits this long.
    if (!met.wait_for(lock, std::chrono::seconds(60), [&] { return entered.size() >= 2; }))
      gave_up = true;
  };
  WalkContext ctx = c.make(t.root());
  vortle::qos::run_in_pool([&] {
    tbb::task_group scope;
    scope.run_and_wait([&] { walk_directory_batch(scope, ctx, folders, 0); });
  });
  EXPECT_FALSE(gave_up);
  EXPECT_GE(threads.size(), 2u);
  EXPECT_FALSE(ctx.partial.load());
  ScanCounters sum;
  const ScanList list = take_root_list(ctx, sum);
  EXPECT_EQ(sum.files, 16u);
  EXPECT_EQ(sum.logicalBytes, 8u * 5);
  EXPECT_EQ(list.size(), 16u);
  EXPECT_EQ(c.progress.files.load(), 16u);
  std::set<std::string> paths;
  for (std::size_t i = 0; i < list.size(); ++i) paths.insert(scan_entry_path(list, i));
  EXPECT_EQ(paths.size(), 16u);
  EXPECT_EQ(entered.size(), 8u);
}

TEST(DirectoryWalk, VanishedFileIsCountedButNotAnError) {
  TempTree t;
  Ctx c;
  WalkContext ctx = c.make(t.root());
  WalkWorker w(ctx, t.root());
  visit_file(w, t.path("gone"), "gone");
  record_walk_error(w, t.path("x"), EIO);
  flush_worker_state(w);
  ScanCounters sum;
  take_root_list(ctx, sum);
  EXPECT_EQ(sum.vanished, 1u);
  EXPECT_EQ(sum.otherErrors, 1u);
  EXPECT_EQ(sum.files, 0u);
  EXPECT_EQ(c.progress.errors.load(), 1u);
  ASSERT_EQ(ctx.errors.size(), 1u);
  EXPECT_EQ(ctx.errors[0].path, t.path("x"));
  EXPECT_EQ(ctx.errors[0].message, "Input/output error (os error 5)");
}

TEST(ProcessWalk, ListsOnlyNonEmptyFiles) {
  TempTree t;
  t.file("d/empty", 0);
  t.file("d/five", 5);
  t.file("zero", 0);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const WalkResult r = walk_process_paths({t.path("d"), t.path("zero")}, cancel);
  EXPECT_EQ(r.roots[0].counters.files, 2u);
  EXPECT_EQ(r.roots[1].status, RootStatus::complete);
  EXPECT_EQ(r.roots[1].counters.files, 1u);
  EXPECT_EQ(listed_paths(r.list), std::vector<std::string>{t.path("d/five")});

  cancel->store(true);
  const WalkResult stopped = walk_process_paths({t.path("d"), t.path("missing")}, cancel);
  EXPECT_EQ(stopped.roots[0].status, RootStatus::notScanned);
  EXPECT_EQ(stopped.roots[1].status, RootStatus::failed);
  EXPECT_TRUE(stopped.list.empty());
  EXPECT_TRUE(stopped.partial);

  const WalkResult none = walk_process_paths({}, std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(none.roots.empty());
  EXPECT_FALSE(none.partial);
}

// What the walk could not read is what a processing run counts as failed: a root it could not
// examine and the kept errors of every root, but neither privacy-protected places (reported
// apart) nor roots that do not exist; the count covers the errors beyond the kept texts too.
TEST(ProcessWalk, UnreadItemsAreTheRootsAndEntriesThatCouldNotBeRead) {
  TempTree t;
  t.file("f", 5);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const WalkResult r =
      walk_process_paths({t.path("f/sub"), t.path("missing"), t.path("f")}, cancel);
  const UnreadItems unread = unread_items(r);
  EXPECT_EQ(unread.count, 1u);
  EXPECT_EQ(unread.messages(), std::vector<std::string>{"Could not read " + t.path("f/sub") +
                                                      ": Not a directory (os error 20)"});

  WalkResult kept;
  RootResult& root = kept.roots.emplace_back();
  root.path = "/d";
  root.counters.privacyBlocked = 1;
  root.counters.otherErrors = 24;
  root.counters.permissionDenied = 1;
  root.errors = {{"/d/private", walk_error_message(EPERM)},
                 {"/d/x", walk_error_message(EIO)},
                 {"/d/y", walk_error_message(EACCES)}};
  const UnreadItems many = unread_items(kept);
  EXPECT_EQ(many.count, 25u);
  EXPECT_EQ(many.messages(),
            (std::vector<std::string>{"Could not read /d/x: Input/output error (os error 5)",
                                      "Could not read /d/y: Permission denied (os error 13)"}));
}

TEST(Walk, NonUtf8NamesAreListedAsRawBytes) {
  TempTree t;
  const std::string dir = t.dir("caf\xE9");
  t.file("caf\xE9/n\xFF", 3);
  const WalkResult r = walk({dir + "/"});
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(scantest::listed_paths(r.list)[0], dir + "/n\xFF");
  // The trailing slash makes the walked path differ from the text; it is shown as UTF-8.
  EXPECT_EQ(r.roots[0].scannedPath, t.root() + "/caf\xEF\xBF\xBD");
}

// Mount tests need the right to mount (root here); elsewhere they are skipped.
class MountedTree : public ::testing::Test {
 protected:
  bool mount_tmpfs(const std::string& where, bool read_only) {
    if (::mount("tmpfs", where.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=1m") != 0) {
      return false;
    }
    mounts_.push_back(where);
    return true;
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // Outlives TearDown, so the tree is removed only once nothing is mounted in it.
  TempTree t;
  std::vector<std::string> mounts_;
};

TEST_F(MountedTree, AnotherVolumeInsideTheTreeIsNotEntered) {
  t.file("here", 1);
  const std::string m = t.dir("mnt");
  if (!mount_tmpfs(m, false)) GTEST_SKIP() << "cannot mount a tmpfs here (needs privilege)";
  std::string inside = m + "/f";
  FILE* f = std::fopen(inside.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);

  // Through the excluded mount set (walk_paths) ...
  const WalkResult r = walk({t.root()});
  EXPECT_EQ(r.roots[0].counters.files, 1u);
  EXPECT_EQ(listed_paths(r.list), std::vector<std::string>{t.path("here")});
  // ... and by the device number alone.
  Ctx c;
  WalkContext ctx = c.make(t.root());
  walk_directory_tree(ctx, t.root());
  ScanCounters sum;
  EXPECT_EQ(take_root_list(ctx, sum).size(), 1u);
  EXPECT_EQ(sum.files, 1u);
  // A root given on the other volume is walked there, and not inside the outer root.
  const WalkResult both = walk({t.root(), m});
  EXPECT_EQ(both.roots[1].status, RootStatus::complete);
  EXPECT_EQ(both.roots[1].counters.files, 1u);
}

TEST_F(MountedTree, ReadOnlyVolumeRootsAreSkipped) {
  const std::string m = t.dir("ro");
  if (!mount_tmpfs(m, false)) GTEST_SKIP() << "cannot mount a tmpfs here (needs privilege)";
  FILE* f = std::fopen((m + "/f").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::mount("tmpfs", m.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  const WalkResult r = walk({m, m + "/f"});
  for (const RootResult& root : r.roots) {
    EXPECT_EQ(root.status, RootStatus::skipped);
    EXPECT_EQ(root.message, kReadOnlyMessage);
    EXPECT_EQ(root.counters.files, 0u);
  }
}

}  // namespace

namespace {

TEST(Walk, ConcurrentWalksShareThePoolWithoutMixingResults) {
  // A scan and a measurement may walk at the same time on the one pool.
  TempTree t;
  for (int i = 0; i < 80; ++i) t.file("a/d" + std::to_string(i) + "/f", 1);
  for (int i = 0; i < 30; ++i) t.file("b/d" + std::to_string(i) + "/g", 2);
  WalkResult ra, rb;
  std::thread other([&] { ra = walk({t.path("a")}); });
  rb = walk({t.path("b")}, [](const FileStat&) { return false; });
  other.join();
  EXPECT_EQ(ra.roots[0].counters.files, 80u);
  EXPECT_EQ(ra.list.size(), 80u);
  EXPECT_EQ(rb.roots[0].counters.files, 30u);
  EXPECT_EQ(rb.roots[0].counters.logicalBytes, 60u);
  EXPECT_TRUE(rb.list.empty());
}

}  // namespace
