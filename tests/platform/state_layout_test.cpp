// Where the emulated state lives in the inode: one attribute for a compressed file, and files in
// the older three-attribute layout read, convert on the first write and restore.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "platform/file.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;
using test::raw_attr_names;
using test::read_raw;
using test::TempDir;
using test::text_bytes;
using test::write_raw;
using test::kShow;

long raw_size(const std::string& p, const char* name) {
  return ::lgetxattr(p.c_str(), name, nullptr, 0);
}

Bytes read_all(const std::string& p) {
  auto f = open(p.c_str(), O_RDONLY);
  EXPECT_TRUE(f) << f.error();
  Bytes out(1 << 20);
  std::size_t n = 0;
  for (;;) {
    if (!f) break;
    auto r = f->pread(out.data() + n, out.size() - n, n);
    EXPECT_TRUE(r) << r.error();
    if (!r || *r == 0) break;
    n += *r;
  }
  out.resize(n);
  return out;
}

Bytes decmpfs_of(const std::string& p) {
  Bytes v(4096);
  auto n = getxattr(p.c_str(), XATTR_DECMPFS_NAME, v.data(), v.size(), 0, kShow);
  EXPECT_TRUE(n) << n.error();
  v.resize(n ? *n : 0);
  return v;
}

// The engine's steps through the platform calls: fork, header, empty data fork, flag.
void compress_with_fork(const std::string& p, const test::ForkBytes& form) {
  {
    auto fork = open((p + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fork) << fork.error();
    ASSERT_EQ(*fork->pwrite(form.fork.data(), form.fork.size(), 0), form.fork.size());
  }
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, form.header.data(), form.header.size(), 0,
                       XATTR_NOFOLLOW));
  auto f = open(p.c_str(), O_WRONLY);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->ftruncate(0));
  ASSERT_TRUE(fchflags(*f, UF_COMPRESSED));
}

TEST(StateLayout, CompressedForkFileKeepsOneAttributeWithTheHeaderInside) {
  TempDir d;
  const std::string p = d / "f";
  const Bytes data = text_bytes(200000, 3);
  write_raw(p, data);
  const auto form = test::zlib_fork_form(data);
  compress_with_fork(p, form);

  EXPECT_EQ(raw_attr_names(p), Names{"user.vortle"});
  EXPECT_EQ(raw_size(p, "user.vortle"), 24 + 16);
  EXPECT_EQ(read_raw(p), form.fork);  // the contents are exactly the fork
  EXPECT_EQ(decmpfs_of(p), form.header);
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, UF_COMPRESSED);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(read_all(p), data);

  // The header inside lists, reads its size and goes away like any attribute.
  char names[256];
  auto n = listxattr(p.c_str(), names, sizeof names, kShow);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(names, *n), std::string("com.apple.decmpfs\0com.apple.ResourceFork\0", 41));
  EXPECT_EQ(*getxattr(p.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow), 16u);
  char small[8];
  auto r = getxattr(p.c_str(), XATTR_DECMPFS_NAME, small, sizeof small, 0, kShow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ERANGE);
  auto c = setxattr(p.c_str(), XATTR_DECMPFS_NAME, form.header.data(), 16, 0, kShow | XATTR_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), EEXIST);
  ASSERT_TRUE(removexattr(p.c_str(), XATTR_DECMPFS_NAME, kShow));
  EXPECT_EQ(raw_size(p, "user.vortle"), 24);
  auto gone = removexattr(p.c_str(), XATTR_DECMPFS_NAME, kShow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ENOATTR);
}

TEST(StateLayout, LongDecmpfsValueStaysInItsOwnAttribute) {
  TempDir d;
  const std::string p = d / "f";
  write_raw(p, {});
  const Bytes shorter(32, 0x11), longer(33, 0x22);
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, longer.data(), longer.size(), 0, 0));
  EXPECT_EQ(raw_attr_names(p), Names{"user.com.apple.decmpfs"});
  EXPECT_EQ(decmpfs_of(p), longer);
  // Replaced by one that fits inside, the separate attribute goes; and back again.
  ASSERT_TRUE(
      setxattr(p.c_str(), XATTR_DECMPFS_NAME, shorter.data(), shorter.size(), 0, XATTR_REPLACE));
  EXPECT_EQ(raw_attr_names(p), Names{"user.vortle"});
  EXPECT_EQ(raw_size(p, "user.vortle"), 24 + 32);
  EXPECT_EQ(decmpfs_of(p), shorter);
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, longer.data(), longer.size(), 0, 0));
  EXPECT_EQ(raw_attr_names(p), Names{"user.com.apple.decmpfs"});
  EXPECT_EQ(decmpfs_of(p), longer);
}

TEST(StateLayout, OldLayoutReadsConvertsOnWriteAndRestores) {
  TempDir d;
  const Bytes data = text_bytes(150000, 5);
  const auto form = test::zlib_fork_form(data);

  // Read as it is, nothing rewritten.
  const std::string a = d / "a";
  test::write_old_layout_file(a, form, UF_COMPRESSED | UF_HIDDEN);
  const Names old_names = {"user.com.apple.decmpfs", "user.vortle.flags", "user.vortle.rsrc"};
  auto st = lstat(a.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, UF_COMPRESSED | UF_HIDDEN);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(read_all(a), data);
  EXPECT_EQ(decmpfs_of(a), form.header);
  EXPECT_EQ(*getxattr(a.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow), form.fork.size());
  EXPECT_EQ(raw_attr_names(a), old_names);

  // Any write of the state rewrites it as one attribute.
  ASSERT_TRUE(lchflags(a.c_str(), UF_COMPRESSED));
  EXPECT_EQ(raw_attr_names(a), Names{"user.vortle"});
  EXPECT_EQ(raw_size(a, "user.vortle"), 24 + 16);
  EXPECT_EQ(lstat(a.c_str())->st_flags, UF_COMPRESSED);
  EXPECT_EQ(read_all(a), data);

  // Restored in place by a write open: the original bytes, a plain file, no compression state.
  const std::string b = d / "b";
  test::write_old_layout_file(b, form, UF_COMPRESSED | UF_HIDDEN);
  {
    auto f = open(b.c_str(), O_RDWR);
    ASSERT_TRUE(f) << f.error();
  }
  EXPECT_EQ(read_raw(b), data);
  EXPECT_EQ(raw_attr_names(b), Names{"user.vortle"});
  st = lstat(b.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, UF_HIDDEN);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
  EXPECT_FALSE(getxattr(b.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow));

  // Recompressed the way the engine does it: the old form cleared, a new one applied.
  const std::string c = d / "c";
  test::write_old_layout_file(c, form, UF_COMPRESSED);
  ASSERT_TRUE(lchflags(c.c_str(), 0));
  for (const char* n : {XATTR_DECMPFS_NAME, XATTR_RESOURCEFORK_NAME})
    ASSERT_TRUE(removexattr(c.c_str(), n, kShow)) << n;
  EXPECT_TRUE(raw_attr_names(c).empty());
  compress_with_fork(c, form);
  EXPECT_EQ(raw_attr_names(c), Names{"user.vortle"});
  EXPECT_EQ(read_all(c), data);
}

TEST(StateLayout, DamagedStateReadsAsAnError) {
  TempDir d;
  const std::string p = d / "f";
  write_raw(p, {1, 2, 3});
  const std::uint8_t bad_version[24] = {2};
  ASSERT_EQ(::lsetxattr(p.c_str(), "user.vortle", bad_version, sizeof bad_version, 0), 0);
  auto f = open((p + kNamedForkSuffix).c_str(), O_RDONLY);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), EIO);
  auto s = chflags(p.c_str(), UF_HIDDEN);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), EIO);  // never overwritten on a guess
}

}  // namespace
}  // namespace vortle::platform
