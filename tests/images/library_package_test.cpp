/*
 * Checks which folders count as lying in a system library or a package, judged from the path text,
 * and how the answers are cached. The cache outlives a single call and is shared by these tests,
 * so those that count its entries clear it first.
 */
#include "images/library_package.h"

#include <gtest/gtest.h>

#include <string>

namespace vortle::images {
namespace {

TEST(LibraryPackage, NameRules) {
  struct Case {
    const char* path;
    bool inside;
  };
  // System counts only as the first folder, Library at any depth, and a package extension on the
  // folder or any ancestor. Case is ignored, but the whole name must match, so libraryx is
  // outside.
  const Case cases[] = {
      {"/", false},
      {"/System", true},
      {"/System/Volumes/Data/Users/me/Pictures", true},
      {"/system", true},
      {"/SYSTEM/x", true},
      {"/Volumes/Ext/System", false},
      {"/Volumes/Ext/System/photos", false},
      {"/Library", true},
      {"/Users/me/Library/Caches", true},
      {"/Users/me/Documents/library/x", true},
      {"/Users/me/Documents/libraryx", false},
      {"/Users/me/Pictures/Photos Library.photoslibrary", true},
      {"/Users/me/Pictures/Photos Library.photoslibrary/originals/A", true},
      {"/Applications/Thing.APP/Contents/Resources", true},
      {"/Users/me/Report.Pages", true},
      {"/Users/me/.app", false},
      {"/Users/me/Pictures", false},
      {"/Users/me/trip.jpg.bak", false},
      {"/Users/me/a.b.framework", true},
      {"/Users/me/x.key/y", true},
      {"/Users/me/..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_in_library_or_package(c.path), c.inside) << c.path;
  }
}

TEST(LibraryPackage, SpellingsOfOneFolderShareAnAnswer) {
  clear_library_cache();
  EXPECT_TRUE(is_in_library_or_package("/Users/me//Library/"));
  // Later spellings must add nothing to this count, which shows that paths are normalised before
  // the lookup.
  const std::size_t after_first = library_cache_size();
  EXPECT_TRUE(is_in_library_or_package("/Users/me/Library"));
  EXPECT_TRUE(is_in_library_or_package("/Users/./me/Library//"));
  EXPECT_EQ(library_cache_size(), after_first);
  // Every ancestor was answered on the way up: "/", "/Users", "/Users/me", the folder.
  EXPECT_EQ(after_first, 4u);
}

TEST(LibraryPackage, PathWithNulIsOutsideAndExtensionRules) {
  // The explicit length, 13 + 1 + 5 = 19, keeps the text after the zero byte.
  const std::string with_nul("/Users/me/Pic\0tures", 19);
  EXPECT_FALSE(is_in_library_or_package(with_nul));
  EXPECT_EQ(folder_name_extension(".."), "");
  EXPECT_EQ(folder_name_extension(".app"), "");
  EXPECT_EQ(folder_name_extension("noext"), "");
  EXPECT_EQ(folder_name_extension("a.b.c"), "c");
  // An extension that is not valid UTF-8 counts as none.
  EXPECT_EQ(folder_name_extension("bad.\xff\xfe"), "");
  EXPECT_FALSE(folder_has_package_flag("/Users/me/Pictures"));
}

TEST(LibraryPackage, CacheEmptiesAtItsLimit) {
  clear_library_cache();
  // The root and one parent, then enough siblings to reach the limit.
  for (std::size_t i = 0; library_cache_size() < kLibraryCacheLimit; ++i) {
    // The first call stores three entries, each later one a single sibling, so the size meets the
    // limit exactly. The loop ends on the cache size, not on i.
    is_in_library_or_package("/p/" + std::to_string(i));
  }
  ASSERT_EQ(library_cache_size(), kLibraryCacheLimit);
  is_in_library_or_package("/p/new-one");
  // Emptied, then the new answer stored (its parent was already cached, so one entry).
  EXPECT_EQ(library_cache_size(), 1u);
  // Answers must stay right after the cache has been emptied.
  EXPECT_TRUE(is_in_library_or_package("/p/Library"));
}

}  // namespace
}  // namespace vortle::images
