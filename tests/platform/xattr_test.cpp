/*
 * Checks the extended-attribute and file-flag calls against real files. Each test makes a private
 * folder, writes a small file with raw Linux calls, then changes it through the platform calls and
 * reads it back through them, in places also with lgetxattr on the inode itself. Attributes and
 * flags are tested side by side because they share stored state: a flag can create the
 * "user.vortle" attribute, and UF_COMPRESSED changes which names are seen. A failed call returns
 * its errno as a value, so a test asserts the failure before it reads error().
 */
#include "platform/xattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using test::TempDir;
using test::write_raw;

// Asks for the size with no buffer, then fills a buffer of that size. The result is sorted because
// the order in which a file system lists names is not fixed.
std::vector<std::string> names_of(const std::string& p, int options) {
  auto n = listxattr(p.c_str(), nullptr, 0, options);
  EXPECT_TRUE(n);
  if (!n) return {};
  std::vector<char> buf(*n);
  auto got = listxattr(p.c_str(), buf.data(), buf.size(), options);
  EXPECT_TRUE(got);
  std::vector<std::string> out;
  for (std::size_t i = 0; got && i < *got;) {
    out.emplace_back(buf.data() + i);
    // Names are packed with a NUL after each, so "other" moves i by 6.
    i += out.back().size() + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Xattr, NamesMapToUserNamespaceAndEmulationStaysHidden) {
  TempDir d;
  const std::string p = d / "a";
  write_raw(p, {1, 2, 3});
  ASSERT_TRUE(setxattr(p.c_str(), "com.example.note", "hi", 2, 0, XATTR_NOFOLLOW));
  char raw[64];
  EXPECT_EQ(::lgetxattr(p.c_str(), "user.com.example.note", raw, sizeof raw), 2);

  ASSERT_TRUE(chflags(p.c_str(), UF_HIDDEN));
  // 24 bytes is the state with no decmpfs header inside it.
  EXPECT_EQ(::lgetxattr(p.c_str(), "user.vortle", raw, sizeof raw), 24);
  EXPECT_EQ(names_of(p, XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION),
            std::vector<std::string>{"com.example.note"});
  // "user.vortle" exists by now, so ENOATTR here shows that it is hidden, not absent. A write gets
  // EPERM instead, so a caller cannot overwrite the emulation's state by naming it.
  for (const char* hidden : {"vortle", "vortle.flags", "vortle.rsrc"}) {
    SCOPED_TRACE(hidden);
    auto g = getxattr(p.c_str(), hidden, nullptr, 0, 0, XATTR_SHOWCOMPRESSION);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), ENOATTR);
    auto s = setxattr(p.c_str(), hidden, "x", 1, 0, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EPERM);
  }

  // Sizes, short buffers, create/replace, missing names, position.
  auto sz = getxattr(p.c_str(), "com.example.note", nullptr, 0, 0, 0);
  ASSERT_TRUE(sz);
  EXPECT_EQ(*sz, 2u);
  char one[1];
  // One byte of room for a two-byte value: an error, not a shortened value.
  auto small = getxattr(p.c_str(), "com.example.note", one, 1, 0, 0);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), ERANGE);
  auto cr = setxattr(p.c_str(), "com.example.note", "x", 1, 0, XATTR_CREATE);
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error(), EEXIST);
  auto rp = setxattr(p.c_str(), "com.example.none", "x", 1, 0, XATTR_REPLACE);
  ASSERT_FALSE(rp);
  EXPECT_EQ(rp.error(), ENOATTR);
  // The buffer is large enough, so the position of 1 is the only reason to refuse.
  auto pos = getxattr(p.c_str(), "com.example.note", raw, sizeof raw, 1, 0);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error(), EINVAL);
  ASSERT_TRUE(removexattr(p.c_str(), "com.example.note", 0));
  auto rm = removexattr(p.c_str(), "com.example.note", 0);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error(), ENOATTR);
}

TEST(Xattr, NoFollowReadsTheLinkItself) {
  TempDir d;
  const std::string p = d / "t", l = d / "l";
  write_raw(p, {1});
  ASSERT_EQ(::symlink(p.c_str(), l.c_str()), 0);
  ASSERT_TRUE(setxattr(p.c_str(), "k", "v", 1, 0, 0));
  EXPECT_TRUE(getxattr(l.c_str(), "k", nullptr, 0, 0, 0));
  // "k" was set on the target, so only a read that follows the link finds it.
  auto nf = getxattr(l.c_str(), "k", nullptr, 0, 0, XATTR_NOFOLLOW);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error(), ENOATTR);
  auto fork = getxattr(l.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, XATTR_NOFOLLOW);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error(), ENOATTR);
  auto st = lstat(l.c_str());
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

TEST(Xattr, CompressionAttributesSeenOnlyWithShowCompression) {
  TempDir d;
  const std::string p = d / "c";
  write_raw(p, {});
  // A stored inline form of "hello" by hand: header, marker, bytes.
  std::vector<std::uint8_t> attr = {'f', 'p', 'm', 'c'};
  test::put_le32(attr, 9);
  // The 5 is the length of "hello"; lstat has to report it at the end of the test.
  test::put_le64(attr, 5);
  attr.push_back(0xCC);
  for (char c : std::string("hello")) attr.push_back(static_cast<std::uint8_t>(c));
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, attr.data(), attr.size(), 0, XATTR_NOFOLLOW));
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, "rf", 2, 0, XATTR_NOFOLLOW));
  ASSERT_TRUE(setxattr(p.c_str(), "other", "o", 1, 0, XATTR_NOFOLLOW));

  // Not compressed yet: all visible.
  const std::vector<std::string> all = {"com.apple.ResourceFork", "com.apple.decmpfs", "other"};
  EXPECT_EQ(names_of(p, XATTR_NOFOLLOW), all);

  // Only the flag changes here. The values stay stored, which the listing with
  // XATTR_SHOWCOMPRESSION proves.
  ASSERT_TRUE(lchflags(p.c_str(), UF_COMPRESSED));
  EXPECT_EQ(names_of(p, XATTR_NOFOLLOW), std::vector<std::string>{"other"});
  EXPECT_EQ(names_of(p, XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION), all);
  for (const char* n : {XATTR_DECMPFS_NAME, XATTR_RESOURCEFORK_NAME}) {
    auto hidden = getxattr(p.c_str(), n, nullptr, 0, 0, XATTR_NOFOLLOW);
    ASSERT_FALSE(hidden) << n;
    EXPECT_EQ(hidden.error(), ENOATTR);
    EXPECT_TRUE(getxattr(p.c_str(), n, nullptr, 0, 0, XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION));
  }
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, UF_COMPRESSED);
  EXPECT_EQ(st->st_size, 5);
}

TEST(Xattr, FullAttributeRoomIsE2big) {
  TempDir d;
  const std::string p = d / "big";
  write_raw(p, {1});
  // ext4 keeps one block of attributes per inode: 8000 bytes cannot fit; above 64 KiB no file
  // system takes it.
  std::vector<std::uint8_t> v(8000, 7);
  auto r = setxattr(p.c_str(), "too.large", v.data(), v.size(), 0, XATTR_NOFOLLOW);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), E2BIG);
  // 8000 is below the 65536 limit and 70000 above it, so two different limits must give the same
  // error.
  v.assign(70000, 7);
  r = setxattr(p.c_str(), "way.too.large", v.data(), v.size(), 0, XATTR_NOFOLLOW);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), E2BIG);
  // The largest inline decmpfs attribute still fits.
  v.assign(3802, 1);
  EXPECT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, v.data(), v.size(), 0, XATTR_NOFOLLOW));
}

TEST(Flags, ChflagsRoundTripAndFstat) {
  TempDir d;
  const std::string p = d / "f";
  write_raw(p, {1, 2});
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, 0u);
  ASSERT_TRUE(chflags(p.c_str(), UF_HIDDEN | UF_NODUMP));
  st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, UF_HIDDEN | UF_NODUMP);
  {
    auto f = open(p.c_str(), O_WRONLY);
    ASSERT_TRUE(f);
    // Setting flags replaces the whole set: UF_NODUMP from the call above is gone.
    ASSERT_TRUE(fchflags(*f, UF_HIDDEN));
    EXPECT_EQ(f->fstat()->st_flags, UF_HIDDEN);
  }
  // With no flag left and no header to keep, the attribute itself must go, so the raw read fails.
  ASSERT_TRUE(chflags(p.c_str(), 0));
  char raw[64];
  EXPECT_LT(::lgetxattr(p.c_str(), "user.vortle", raw, sizeof raw), 0);
  auto missing = chflags((d / "nope").c_str(), UF_HIDDEN);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace vortle::platform
