// The walker's rules that need no file system: path comparison, firmlinks, home expansion,
// nesting of roots, batching of subfolders, error classification.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "images/paths.h"
#include "scan/dir_walk.h"
#include "scan/firmlinks.h"
#include "scan/home.h"
#include "scan/path_util.h"
#include "scan/roots.h"

namespace {

using namespace vortle::scan;

TEST(WalkPaths, ComparisonIsByComponent) {
  // Doubled and trailing slashes drop out before comparing, which leaves Users and me as the
  // prefix's components.
  EXPECT_TRUE(path_starts_with("/Users/me/x", "/Users//me/"));
  EXPECT_TRUE(path_starts_with("/Users", "/Users"));
  // A plain byte prefix test would accept this pair, and a neighbouring folder would pass for a
  // nested one.
  EXPECT_FALSE(path_starts_with("/Usersx", "/Users"));
  EXPECT_FALSE(path_starts_with("/Users", "/Users/me"));
  EXPECT_TRUE(path_equal("/a//b/./c/", "/a/b/c"));
  // The leading slash counts: an absolute path never equals a relative one with the same
  // components.
  EXPECT_FALSE(path_equal("/a/b", "a/b"));
  EXPECT_EQ(normal_path("//a///b/"), "/a/b");
  EXPECT_EQ(normal_path("/"), "/");
  std::string rest;
  ASSERT_TRUE(path_strip_prefix("/a/b/c", "/a", rest));
  EXPECT_EQ(rest, "b/c");
  ASSERT_TRUE(path_strip_prefix("/a/", "/a", rest));
  // An empty rest with a true result means the path is the prefix itself, so failure has to be
  // read from the return value.
  EXPECT_EQ(rest, "");
  std::string parent;
  ASSERT_TRUE(path_parent("/a/b", parent));
  EXPECT_EQ(parent, "/a");
  ASSERT_TRUE(path_parent("/a", parent));
  EXPECT_EQ(parent, "/");
  // The root has no parent, so a loop that climbs with path_parent ends here.
  EXPECT_FALSE(path_parent("/", parent));
}

TEST(WalkPaths, LossyUtf8ReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one mark
  // ED may not be followed by A0, so no byte here starts a valid sequence and each gets its own
  // mark. E2 82 above is a proper beginning cut short, hence one mark for two bytes.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // C0 80 is an overlong form of U+0000, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

// Seven lines go in and four entries come out: the line without a tab, the one with an empty
// visible path and the one with a relative visible path are dropped. Spaces around a field and the
// carriage return at the line's end are trimmed.
TEST(Firmlinks, ParseOrdersDeepestFirstAndJoinsUnderBase) {
  const auto e = parse_firmlinks(
      "/Applications\tApplications\r\n"
      "no tab here\n"
      "\tempty\n"
      "relative\tx\n"
      " /Users/Shared \t Users/Shared \n"
      "/Users\tUsers\n"
      "/opt\t/elsewhere/opt\n");
  ASSERT_EQ(e.size(), 4u);
  // Two components sort before one, although this line stands after /Applications in the text.
  EXPECT_EQ(e[0].visible, "/Users/Shared");
  EXPECT_EQ(e[0].data, "/System/Volumes/Data/Users/Shared");
  EXPECT_EQ(e[1].visible, "/Applications");  // equal counts keep the file's order
  EXPECT_EQ(e[1].data, "/System/Volumes/Data/Applications");
  EXPECT_EQ(e[2].visible, "/Users");
  // An absolute target is kept as written; only relative ones are joined under
  // /System/Volumes/Data.
  EXPECT_EQ(e[3].data, "/elsewhere/opt");
}

TEST(Firmlinks, DisplayPathTakesTheClosestEntry) {
  Firmlinks t;
  t.entries = parse_firmlinks("/Users\tUsers\n/Users/Shared\tUsers/Shared\n");
  EXPECT_EQ(display_path(&t, "/System/Volumes/Data/Users/me/x"), "/Users/me/x");
  EXPECT_EQ(display_path(&t, "/System/Volumes/Data/Users/Shared/y"), "/Users/Shared/y");
  EXPECT_EQ(display_path(&t, "/System/Volumes/Data/Users"), "/Users");
  EXPECT_EQ(display_path(&t, "/private/tmp"), "/private/tmp");
  // A null table means no mapping, and the path passes through unchanged.
  EXPECT_EQ(display_path(nullptr, "/System/Volumes/Data/Users/me"),
            "/System/Volumes/Data/Users/me");
  EXPECT_EQ(data_volume_form(t, "/Users/me"), "/System/Volumes/Data/Users/me");
  // The way back also matches whole components, and a path that no entry covers is returned as it
  // came.
  EXPECT_EQ(data_volume_form(t, "/Usersx"), "/Usersx");
}

TEST(Firmlinks, TableOnlyWithTheDataVolumeMounted) {
  // Without the data volume among the mounts there is no table at all, which differs from the
  // empty table below.
  EXPECT_FALSE(load_firmlinks({"/", "/proc"}).has_value());
  // Mounted but the file is missing: a table without entries.
  auto t = load_firmlinks({"/", "/System/Volumes/Data/"}, "/nonexistent/firmlinks");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->entries.empty());
}

TEST(HomeExpansion, OnlyTildeSlashWithAUsableHome) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the storage that getenv pointed
  // to.
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/me/", 1);
  EXPECT_EQ(expand_home_path("~/Documents"), "/home/me/Documents");
  EXPECT_EQ(expand_home_path("~//Documents"), "/home/me/Documents");
  EXPECT_EQ(expand_home_path("~/"), "/home/me/");
  EXPECT_EQ(expand_home_path("~"), "~");
  // Only the caller's own home is expanded; the form that names another user stays as written.
  EXPECT_EQ(expand_home_path("~me/x"), "~me/x");
  EXPECT_EQ(expand_home_path("/x/~/y"), "/x/~/y");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(expand_home_path("~/Documents"), "~/Documents");
  ::setenv("HOME", "/home/\xFF", 1);
  // A home that is not UTF-8 is treated like an empty or unset one: the text comes back unchanged,
  // tilde included.
  EXPECT_EQ(expand_home_path("~/Documents"), "~/Documents");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home_path("~/Documents"), "~/Documents");
  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(FileNames, JpegAndStagingNames) {
  // The extension is what follows the last dot, in any case, and something must stand before that
  // dot: "..jpg" has a dot there, ".jpg" has nothing.
  for (const char* yes : {"photo.JPG", "a.jpeg", "x.y.JpEg", "..jpg"})
    EXPECT_TRUE(is_jpeg_name(yes)) << yes;
  for (const char* no : {".jpg", "jpg", "photo.jpg.tmp", "..", "a.jpe", "a.", "a.j\xFFg"}) {
    EXPECT_FALSE(is_jpeg_name(no)) << no;
  }
  EXPECT_TRUE(is_staging_name(".brimfold.tmp.0123"));
  EXPECT_FALSE(is_staging_name("x.brimfold.tmp.0123"));
  EXPECT_FALSE(is_staging_name(".brimfold.tmp.\xFF"));  // not UTF-8: not the engine's name
  // The photo conversions' temporaries, as the image branches name them, and nothing else.
  for (const char* ext : {"jxl", "jpg", "jpeg", "png"})
    EXPECT_TRUE(is_conversion_temp_name(vortle::images::random_temp_name(ext))) << ext;
  // Each name below breaks one part of the pattern: a capital or empty extension, no dot, 31
  // characters instead of 32, a sign in the extension, text before the prefix, capitals in the
  // long part.
  const std::string hex(32, 'a');
  for (const std::string& no : {".vl-" + hex + ".JPG", ".vl-" + hex + ".", ".vl-" + hex,
                                ".vl-" + std::string(31, 'a') + ".jxl", ".vl-" + hex + ".j-g",
                                "x.vl-" + hex + ".jxl", ".vl-" + std::string(32, 'A') + ".jxl"})
    EXPECT_FALSE(is_conversion_temp_name(no)) << no;
}

// Ready roots with the given compare paths (walk paths equal).
std::vector<PreparedRoot> ready_roots(
    const std::vector<std::pair<std::string, std::string>>& roots) {
  std::vector<PreparedRoot> out;
  for (const auto& [text, compare] : roots)
    out.push_back({text, ReadyRoot{compare, compare, false}});
  return out;
}

// Reduces each root to "ready" or its message, in input order, so that a whole case compares as
// one vector.
std::vector<std::string> outcome(const std::vector<PreparedRoot>& roots) {
  std::vector<std::string> out;
  for (const PreparedRoot& r : roots) {
    out.push_back(r.ready() ? "ready" : std::get<FinishedRoot>(r.state).message);
  }
  return out;
}

TEST(RootNesting, InnerRootsAreSkippedNamingTheOuterRoot) {
  struct Case {
    // First the text as the caller wrote it, which the message quotes, then the compare path,
    // which decides the nesting.
    std::vector<std::pair<std::string, std::string>> roots;
    // A mount point at the inner root or between it and the outer one keeps the two apart.
    std::vector<std::string> mounts;
    std::vector<std::string> expected;
  };
  // With three nested roots the closest outer one is named, even when it is skipped itself: a/b
  // names a, and a names me.
  const std::vector<Case> cases = {
      {{{"/Users/me", "/Users/me"}, {"/Users/me/Documents", "/Users/me/Documents"}},
       {},
       {"ready", "Inside /Users/me, which is already counted."}},
      {{{"/Users/me/Documents", "/Users/me/Documents"}, {"/Users/me", "/Users/me"}},
       {},
       {"Inside /Users/me, which is already counted.", "ready"}},
      // The same root twice: the second is inside the first, named as the caller wrote it.
      {{{"~/x", "/Users/me/x"}, {"/Users/me/x/", "/Users/me/x"}},
       {},
       {"ready", "Inside ~/x, which is already counted."}},
      {{{"/Users/me/a/b", "/Users/me/a/b"},
        {"/Users/me/a", "/Users/me/a"},
        {"/Users/me", "/Users/me"}},
       {},
       {"Inside /Users/me/a, which is already counted.",
        "Inside /Users/me, which is already counted.", "ready"}},
      // A mount point between them keeps both.
      {{{"/", "/"}, {"/Volumes/Backup", "/Volumes/Backup"}},
       {"/", "/Volumes/Backup"},
       {"ready", "ready"}},
      {{{"/", "/"}, {"/Volumes/Backup/x", "/Volumes/Backup/x"}},
       {"/", "/Volumes/Backup"},
       {"ready", "ready"}},
      // Sibling names sharing a prefix are not nested.
      {{{"/a/b", "/a/b"}, {"/a/bc", "/a/bc"}}, {}, {"ready", "ready"}},
  };
  for (const Case& c : cases) {
    auto roots = ready_roots(c.roots);
    apply_nesting(roots, excluded_mount_set(c.mounts, std::nullopt));
    EXPECT_EQ(outcome(roots), c.expected) << c.roots[0].first << " + " << c.roots[1].first;
  }
}

// data_volume_form turns /Applications into /System/Volumes/Data/Applications, which lies below
// the first root's compare path. With the visible form the two would share no prefix and the
// folder would be counted twice.
TEST(RootNesting, DataVolumeFormsMeetAcrossFirmlinks) {
  Firmlinks t;
  t.entries = parse_firmlinks("/Applications\tApplications\n");
  const std::optional<Firmlinks> table = t;
  // "/" is walked as the data volume; /Applications is the same place under it.
  auto roots = ready_roots(
      {{"/", "/System/Volumes/Data"}, {"/Applications", data_volume_form(t, "/Applications")}});
  const auto excluded = excluded_mount_set({"/", "/System/Volumes/Data", "/Volumes/USB"}, table);
  apply_nesting(roots, excluded);
  // The data volume is itself a mount point, but the comparison reaches it before the test.
  EXPECT_EQ(outcome(roots),
            (std::vector<std::string>{"ready", "Inside /, which is already counted."}));
  EXPECT_TRUE(excluded.contains("/Volumes/USB"));
  // The slash was passed in as a mount point but must not come out as an excluded path.
  EXPECT_FALSE(excluded.contains("/"));
}

TEST(SubfolderBatches, FirstSixtyFourAloneThenBatchesOf256) {
  auto run = [](std::size_t n) {
    SubfolderBatcher b;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < n; ++i) {
      // add returns a batch only when one is due; otherwise it keeps the folder for a later add or
      // for finish.
      if (auto batch = b.add("/d/" + std::to_string(i))) sizes.push_back(batch->size());
    }
    // The added 100000 tells a batch from finish apart from one that add returned.
    if (auto batch = b.finish()) sizes.push_back(batch->size() + 100000);  // mark the final one
    return sizes;
  };
  std::vector<std::size_t> seventy(64, 1);
  // 70 folders give 64 batches of one, and the 6 left over wait for finish: 6 + 100000.
  seventy.push_back(100006);
  EXPECT_EQ(run(70), seventy);
  std::vector<std::size_t> full(64, 1);
  // The 320th folder fills the batch of 256 inside add, so finish has nothing left and no marked
  // size follows.
  full.push_back(256);
  EXPECT_EQ(run(64 + 256), full);
  EXPECT_TRUE(run(0).empty());
}

// EPERM and EACCES are kept apart: the first is reported as privacy protection with its own
// advice, the second as an ordinary permission error, and each raises a different counter.
TEST(FailedRoot, ErrorClassesAndMessages) {
  const FinishedRoot eperm = failed_root_result(EPERM);
  EXPECT_EQ(eperm.status, RootStatus::failed);
  EXPECT_EQ(eperm.message,
            "macOS privacy protection blocked this folder. Full Disk Access lifts it.");
  EXPECT_EQ(eperm.counters.privacyBlocked, 1u);
  EXPECT_EQ(eperm.counters.error_count(), 1u);

  const FinishedRoot eacces = failed_root_result(EACCES);
  EXPECT_EQ(eacces.message, "Permission denied (os error 13)");
  EXPECT_EQ(eacces.counters.permissionDenied, 1u);

  const FinishedRoot enoent = failed_root_result(ENOENT);
  EXPECT_EQ(enoent.message, "No such file or directory (os error 2)");
  // A missing root shows only in its status and message; no counter moves, not even vanished.
  EXPECT_EQ(enoent.counters, ScanCounters{});

  const FinishedRoot eio = failed_root_result(EIO);
  EXPECT_EQ(eio.counters.otherErrors, 1u);
  EXPECT_EQ(eio.counters.vanished, 0u);
}

}  // namespace
