/*
 * Checks the flat storage behind a scan's file list: folder paths in one vector, the names run
 * together in one string, and entries that point into both by slot and offset. Merging appends one
 * list to another and must shift those references, sorting reorders the entries, and
 * scan_entry_path joins folder and name back into a path. Names are raw bytes throughout and need
 * not be UTF-8.
 */
#include "scan/scan_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vortle::scan;

// A list with one entry per (folder slot, name), in the given order.
ScanList make_list(const std::vector<std::string>& dirs,
                   const std::vector<std::pair<std::uint32_t, std::string>>& files) {
  ScanList l;
  l.dirs = dirs;
  for (const auto& [dir, name] : files) {
    // The start offset is the length of names before this name is appended, so the entry has to be
    // built first. The file size is set to the name's length.
    l.entries.push_back(
        {l.names.size(), name.size(), dir, static_cast<std::uint32_t>(name.size())});
    l.names += name;
  }
  return l;
}

std::vector<std::string> paths_of(const ScanList& l) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < l.size(); ++i) out.push_back(scan_entry_path(l, i));
  return out;
}

TEST(ScanList, MergeShiftsFolderIndexesAndNameOffsets) {
  ScanList target = make_list({"/a", "/b", "/c"}, {});
  // Filler that no entry refers to: the source offsets 0, 1 and 3 must become 100, 101 and 103.
  target.names.assign(100, 'n');
  ScanList source = make_list({"/d", "/e"}, {{0, "x"}, {1, "yy"}, {0, "zzz"}});
  merge_worker_lists(target, std::move(source));
  ASSERT_EQ(target.dirs.size(), 5u);
  ASSERT_EQ(target.entries.size(), 3u);
  EXPECT_EQ(target.entries[0].dir, 3u);
  EXPECT_EQ(target.entries[0].name_start, 100u);
  EXPECT_EQ(target.entries[1].dir, 4u);
  EXPECT_EQ(target.entries[1].name_start, 101u);
  EXPECT_EQ(target.entries[2].name_start, 103u);
  EXPECT_EQ(scan_entry_path(target, 1), "/e/yy");
  EXPECT_EQ(scan_entry_path(target, 2), "/d/zzz");
  EXPECT_TRUE(source.dirs.empty() && source.names.empty() && source.entries.empty());

  // Into an empty target nothing moves.
  ScanList empty;
  ScanList src2 = make_list({"/d"}, {{0, "q"}});
  merge_worker_lists(empty, std::move(src2));
  EXPECT_EQ(empty.entries[0].dir, 0u);
  EXPECT_EQ(empty.entries[0].name_start, 0u);
}

TEST(ScanList, SortsByFolderBytesThenNameBytes) {
  // Folder slots out of order, a folder appearing twice, a folder byte above 0x7f, names
  // differing in case and length.
  ScanList l =
      make_list({"/a/b/c", "/a/b", "/a/\xE9", "/a/b-c", "/a/b"},
                {{0, "z"}, {1, "a.txt"}, {2, "e"}, {3, "m"}, {4, "B.txt"}, {1, "c"}, {4, "a"}});
  sort_scan_entries(l);
  // "/a/b-c" comes before "/a/b/c" because the hyphen (2D) is below the slash (2F). Slots 1 and 4
  // hold the same folder, so their names interleave.
  EXPECT_EQ(paths_of(l), (std::vector<std::string>{"/a/b/B.txt", "/a/b/a", "/a/b/a.txt", "/a/b/c",
                                                   "/a/b-c/m", "/a/b/c/z", "/a/\xE9/e"}));
}

TEST(ScanList, RawBytesAreOrderedUnsignedAndJoinedUnchanged) {
  const std::string bad = "caf\xE9";  // Latin-1, not UTF-8
  ScanList l = make_list({"/"}, {{0, bad}, {0, "cafe"}, {0, "Z"}});
  sort_scan_entries(l);
  EXPECT_EQ(paths_of(l), (std::vector<std::string>{"/Z", "/cafe", "/" + bad}));
  // Sizes equal name lengths here: 4 + 4 + 1.
  EXPECT_EQ(l.total_bytes(), 9u);
}

TEST(ScanList, EntryPathJoinsFolderAndName) {
  ScanList l = make_list({"/Users/me", "/", "/x/"}, {{0, "x.jpg"}, {1, "x.jpg"}, {2, "y"}});
  EXPECT_EQ(scan_entry_path(l, 0), "/Users/me/x.jpg");
  EXPECT_EQ(scan_entry_path(l, 1), "/x.jpg");
  // A folder that already ends in a slash gets no second one.
  EXPECT_EQ(scan_entry_path(l, 2), "/x/y");
}

}  // namespace
