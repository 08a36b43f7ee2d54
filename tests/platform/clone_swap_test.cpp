/*
 * Runs the platform layer's macOS-style file calls against real files in a fresh TempDir and
 * checks the state they leave. Setup mostly goes through plain POSIX and libacl calls, and results
 * are read back through the layer, so a test does not rest on one side alone. make_rich builds a
 * file and returns what it put there, and expect_rich compares a path with that record after a
 * swap or clone. Layer calls give a result that is tested for truth first; on failure error()
 * holds an errno value. The zlib decoder and getentropy are checked here too, on memory buffers.
 */
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/acl.h"
#include "platform/attrlist.h"
#include "platform/clonefile.h"
#include "platform/decoders/decoders.h"
#include "platform/entropy.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using test::random_bytes;
using test::read_raw;
using test::TempDir;
using test::write_raw;
using Bytes = std::vector<std::uint8_t>;

// Reads to end of file through the layer's own open. A path that cannot be opened gives an empty
// vector and a read error gives the bytes so far, so compare against non-empty data when absence
// must be noticed.
Bytes read_path(const std::string& p) {
  auto f = open(p.c_str(), O_RDONLY);
  if (!f) return {};
  Bytes out(1 << 20);
  std::size_t n = 0;
  for (;;) {
    // Grow before reading: with a full buffer the request would be for 0 bytes, and the 0 that
    // came back would pass for end of file.
    if (n == out.size()) out.resize(out.size() * 2);
    auto r = f->read(out.data() + n, out.size() - n);
    if (!r || *r == 0) break;
    n += *r;
  }
  out.resize(n);
  return out;
}

// Asks for the size with a null buffer, then reads. A missing attribute and an empty one both come
// back as an empty vector.
Bytes xattr(const std::string& p, const char* name) {
  auto n = getxattr(p.c_str(), name, nullptr, 0, 0, XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION);
  if (!n) return {};
  Bytes v(*n);
  auto r = getxattr(p.c_str(), name, v.data(), v.size(), 0, XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION);
  if (!r) return {};
  // The second call's count is the one that describes the bytes in v, so trim to it.
  v.resize(*r);
  return v;
}

// A file with everything the emulation keeps: data, a fork, attributes and flags.
struct Rich {
  Bytes data, fork;
  std::string note;
  // Compared with the whole of st_flags, so an extra flag fails as surely as a lost one.
  std::uint32_t flags;
};

// The seed makes any two files differ in each part: seed 1 gives 9001 data bytes, a 5001-byte fork
// and UF_HIDDEN | UF_NODUMP, while seed 2 gives 9002, 5002 and UF_HIDDEN alone. The fork is drawn
// from seed + 100 so it cannot be mistaken for the start of the data.
Rich make_rich(const std::string& p, std::uint32_t seed) {
  Rich r{random_bytes(9000 + seed, seed), random_bytes(5000 + seed, seed + 100),
         "note " + std::to_string(seed), UF_HIDDEN | (seed & 1 ? UF_NODUMP : 0)};
  write_raw(p, r.data);
  // The fork is opened as a path of its own, the file's name plus the suffix.
  auto f = open((p + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT, 0666);
  // EXPECT, not ASSERT: gtest's fatal checks return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(f);
  EXPECT_EQ(f->pwrite(r.fork.data(), r.fork.size(), 0), r.fork.size());
  EXPECT_TRUE(setxattr(p.c_str(), "com.example.note", r.note.data(), r.note.size(), 0, 0));
  EXPECT_TRUE(chflags(p.c_str(), r.flags));
  return r;
}

// Reads the fork by both routes, the suffixed path and the resource fork attribute, which must
// agree. A failed ASSERT leaves just this helper, and the calling test goes on.
void expect_rich(const std::string& p, const Rich& r) {
  EXPECT_EQ(read_path(p), r.data);
  EXPECT_EQ(read_path(p + kNamedForkSuffix), r.fork);
  EXPECT_EQ(xattr(p, XATTR_RESOURCEFORK_NAME), r.fork);
  const Bytes note = xattr(p, "com.example.note");
  EXPECT_EQ(std::string(note.begin(), note.end()), r.note);
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, r.flags);
  // The size is that of the data alone; the fork's bytes do not count.
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(r.data.size()));
}

TEST(Swap, MovesDataForkAttributesAndFlagsTogether) {
  TempDir d;
  const std::string a = d / "a", b = d / "b";
  const Rich ra = make_rich(a, 1), rb = make_rich(b, 2);
  ASSERT_TRUE(renamex_np(a.c_str(), b.c_str(), RENAME_SWAP));
  expect_rich(a, rb);
  expect_rich(b, ra);
  // A swap needs both names to exist, unlike a plain rename, which would create the second.
  auto missing = renamex_np(a.c_str(), (d / "none").c_str(), RENAME_SWAP);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto excl = renamex_np(a.c_str(), b.c_str(), RENAME_EXCL);
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error(), EEXIST);
}

TEST(Clone, CarriesContentsForkAttributesFlagsModeTimesAndAcl) {
  TempDir d;
  const std::string src = d / "src", dst = d / "dst";
  const Rich r = make_rich(src, 3);
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // The named user brings in a mask entry, and with a mask the group bits of the mode show the
  // mask. Here that is r--, so the mode still reads 0640 after the ACL is set.
  acl_t acl = acl_from_text("u::rw-,u:12345:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(src.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  // utimensat takes the access time first, then the modification time. They are set after the
  // writes, which would otherwise move them.
  const timespec times[2] = {{1000000, 5}, {2000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  ASSERT_TRUE(clonefile(src.c_str(), dst.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  auto s = lstat(src.c_str()), c = lstat(dst.c_str());  // before any read moves an access time
  ASSERT_TRUE(s && c);
  EXPECT_EQ(c->st_mode, s->st_mode);
  EXPECT_EQ(c->st_uid, s->st_uid);
  EXPECT_EQ(c->st_gid, s->st_gid);
  EXPECT_EQ(c->st_mtimespec.tv_sec, 2000000);
  EXPECT_EQ(c->st_mtimespec.tv_nsec, 7);
  EXPECT_EQ(c->st_atimespec.tv_sec, 1000000);
  EXPECT_EQ(s->st_atimespec.tv_sec, 1000000);  // cloning did not touch the source's
  // A different inode tells a clone from a hard link, which would pass the other comparisons.
  EXPECT_NE(c->st_ino, s->st_ino);
  expect_rich(dst, r);
  auto sa = acl_get_link_np(src.c_str(), ACL_TYPE_EXTENDED);
  auto ca = acl_get_link_np(dst.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_TRUE(sa && ca);
  EXPECT_EQ(ca->to_text(), sa->to_text());
  // Equal texts could both lack the entry, so look for the named user as well.
  EXPECT_NE(ca->to_text().find("user:12345:r--"), std::string::npos);

  auto again = clonefile(src.c_str(), dst.c_str(), CLONE_NOFOLLOW | CLONE_ACL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  expect_rich(dst, r);  // untouched by the failed clone

  // Without CLONE_ACL the ACL stays behind.
  const std::string plain = d / "plain";
  ASSERT_TRUE(clonefile(src.c_str(), plain.c_str(), CLONE_NOFOLLOW));
  auto pa = acl_get_link_np(plain.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_FALSE(pa);
  // A file without an ACL is reported as an ENOENT error, not as an empty ACL.
  EXPECT_EQ(pa.error(), ENOENT);
}

TEST(Clone, CompressedFileAndLinks) {
  TempDir d;
  const std::string src = d / "c", dst = d / "c2";
  // A compressed file by hand: stored inline form.
  write_raw(src, {});
  // The file's data is empty, so what is read back comes from this attribute. The 64-bit 3 matches
  // the three bytes a, b, c that reading must give.
  Bytes attr = {'f', 'p', 'm', 'c'};
  test::put_le32(attr, 9);
  test::put_le64(attr, 3);
  attr.insert(attr.end(), {0xCC, 'a', 'b', 'c'});
  ASSERT_TRUE(setxattr(src.c_str(), XATTR_DECMPFS_NAME, attr.data(), attr.size(), 0, 0));
  ASSERT_TRUE(chflags(src.c_str(), UF_COMPRESSED));
  ASSERT_TRUE(clonefile(src.c_str(), dst.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  EXPECT_EQ(read_path(dst), (Bytes{'a', 'b', 'c'}));
  // The clone must still be a compressed file, not an expanded copy that happens to read the same.
  EXPECT_EQ(lstat(dst.c_str())->st_flags, UF_COMPRESSED);

  const std::string link = d / "link", lclone = d / "lclone";
  ASSERT_EQ(::symlink("c", link.c_str()), 0);
  ASSERT_TRUE(clonefile(link.c_str(), lclone.c_str(), CLONE_NOFOLLOW));
  // readlink adds no terminator; the zeroed array supplies it, so the one-byte target makes a
  // proper string.
  char target[16] = {};
  ASSERT_EQ(::readlink(lclone.c_str(), target, sizeof target), 1);
  EXPECT_EQ(std::string(target), "c");
  // Followed, the link clones its target.
  const std::string followed = d / "followed";
  ASSERT_TRUE(clonefile(link.c_str(), followed.c_str(), 0));
  EXPECT_FALSE(S_ISLNK(lstat(followed.c_str())->st_mode));
  EXPECT_EQ(read_path(followed), (Bytes{'a', 'b', 'c'}));
}

TEST(Acl, TextOnlyBeyondModeBitsAndNeverThroughLinks) {
  TempDir d;
  const std::string p = d / "f", l = d / "l";
  write_raw(p, {1});
  auto none = acl_get_link_np(p.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ENOENT);
  acl_t acl = acl_from_text("u::rw-,g::r--,o::r--");  // mirrors the mode only
  ASSERT_EQ(acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  // Three base entries say no more than the mode bits do, so this must still count as having no
  // ACL.
  EXPECT_FALSE(acl_get_link_np(p.c_str(), ACL_TYPE_EXTENDED));
  // An ACL with a named user needs a mask entry, or the kernel refuses it.
  acl = acl_from_text("u::rw-,u:4242:rw-,g::r--,m::rw-,o::r--");
  ASSERT_EQ(acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  auto t = acl_get_link_np(p.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_TRUE(t);
  EXPECT_NE(t->to_text().find("user:4242:rw-"), std::string::npos);
  // The link's target does carry an ACL by now, so finding one through the link would show that it
  // was followed.
  ASSERT_EQ(::symlink(p.c_str(), l.c_str()), 0);
  auto viaLink = acl_get_link_np(l.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error(), ENOENT);
  auto missing = acl_get_link_np((d / "nope").c_str(), ACL_TYPE_EXTENDED);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(Acl, SetCarriesTheTextOverAndNeverThroughLinks) {
  TempDir d;
  const std::string from = d / "from", to = d / "to", l = d / "l", dir = d / "dir",
                    dir2 = d / "dir2";
  write_raw(from, {1});
  write_raw(to, {2});
  acl_t acl = acl_from_text("u::rw-,u:4242:rw-,g::r--,m::rw-,o::r--");
  ASSERT_EQ(acl_set_file(from.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  auto text = acl_get_link_np(from.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_TRUE(text);
  ASSERT_TRUE(acl_set_link_np(to.c_str(), ACL_TYPE_EXTENDED, text->to_text()));
  EXPECT_EQ(acl_get_link_np(to.c_str(), ACL_TYPE_EXTENDED)->to_text(), text->to_text());
  // Setting the ACL also sets the mode: user rw-, mask rw- as the group bits and other r-- make
  // 0664 on both files.
  EXPECT_EQ(lstat(to.c_str())->st_mode & 07777, lstat(from.c_str())->st_mode & 07777);

  // A directory's default entries go to its default ACL.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir2.c_str(), 0755), 0);
  // dir gets default entries alone, and its access ACL stays what mode 0755 says. One call with
  // ACL_TYPE_EXTENDED must carry them, so the text itself has to tell default entries from access
  // ones.
  acl = acl_from_text("u::rwx,g::r-x,o::r-x,u:4242:r-x,m::r-x");
  ASSERT_EQ(acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, acl), 0);
  acl_free(acl);
  auto dtext = acl_get_link_np(dir.c_str(), ACL_TYPE_EXTENDED);
  ASSERT_TRUE(dtext);
  ASSERT_TRUE(acl_set_link_np(dir2.c_str(), ACL_TYPE_EXTENDED, dtext->to_text()));
  EXPECT_EQ(acl_get_link_np(dir2.c_str(), ACL_TYPE_EXTENDED)->to_text(), dtext->to_text());

  ASSERT_EQ(::symlink(to.c_str(), l.c_str()), 0);
  // Reading through a link reports ENOENT, but setting through one is refused with ELOOP.
  EXPECT_EQ(acl_set_link_np(l.c_str(), ACL_TYPE_EXTENDED, text->to_text()).error(), ELOOP);
  EXPECT_EQ(acl_set_link_np(to.c_str(), ACL_TYPE_EXTENDED, "not an acl").error(), EINVAL);
  EXPECT_EQ(acl_set_link_np(to.c_str(), 0, text->to_text()).error(), EINVAL);
}

// The engine's read of one extended common attribute: 32-byte buffer, value at offset 24.
std::optional<std::uint64_t> cmnext(const std::string& p, attrgroup_t bit) {
  attrlist al;
  al.bitmapcount = ATTR_BIT_MAP_COUNT;
  al.commonattr = ATTR_CMN_RETURNED_ATTRS;
  // With FSOPT_ATTR_CMN_EXTENDED the forkattr field carries the extended common attribute bits
  // instead of fork attributes.
  al.forkattr = bit;
  unsigned char buf[32] = {};
  auto r = getattrlist(p.c_str(), al, buf, sizeof buf, FSOPT_NOFOLLOW | FSOPT_ATTR_CMN_EXTENDED);
  EXPECT_TRUE(r);
  std::uint32_t len, returned_ext;
  std::memcpy(&len, buf, 4);
  // The reply opens with a 4-byte length and the returned set of five 32-bit words: common,
  // volume, directory, file, fork. The fork word is therefore at 4 + 4 * 4 = 20 and the value
  // follows at 24.
  std::memcpy(&returned_ext, buf + 20, 4);
  // An attribute the file system cannot supply is missing from the returned set. Test the bit
  // before trusting the length or the value.
  if (!(returned_ext & bit)) return std::nullopt;
  EXPECT_EQ(len, 32u);
  std::uint64_t v;
  std::memcpy(&v, buf + 24, 8);
  return v;
}

TEST(Attrlist, PrivateSizeAndExtendedFlagsThroughFiemap) {
  TempDir d;
  const std::string p = d / "f";
  write_raw(p, random_bytes(3 * 4096, 9));
  {
    auto f = open(p.c_str(), O_RDWR);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->fsync());  // extents are known once written out
  }
  auto flags = cmnext(p, ATTR_CMNEXT_EXT_FLAGS);
  auto priv = cmnext(p, ATTR_CMNEXT_PRIVATESIZE);
  ASSERT_TRUE(flags && priv) << "FIEMAP answered on this file system";
  EXPECT_EQ(*flags & (EF_MAY_SHARE_BLOCKS | EF_SHARES_ALL_BLOCKS), 0u);  // ext4 shares nothing
  // The file fills three whole blocks of 4096, so its private size equals its length, 12288, with
  // no rounding.
  EXPECT_EQ(*priv, 3u * 4096);
  attrlist bad;
  bad.bitmapcount = ATTR_BIT_MAP_COUNT;
  bad.forkattr = 0x4;  // a relative path: not offered
  unsigned char buf[32];
  auto r = getattrlist(p.c_str(), bad, buf, sizeof buf, FSOPT_ATTR_CMN_EXTENDED);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EINVAL);
}

TEST(Attrlist, SetsAccessAndModificationTimes) {
  TempDir d;
  const std::string p = d / "t";
  write_raw(p, {1});
  auto f = open(p.c_str(), O_WRONLY);
  ASSERT_TRUE(f);
  attrlist al;
  al.bitmapcount = ATTR_BIT_MAP_COUNT;
  // Values are packed in ascending order of attribute bit, whatever order the names are written
  // in. Modification comes before access, the reverse of utimensat.
  al.commonattr = ATTR_CMN_MODTIME | ATTR_CMN_ACCTIME;
  const timespec ts[2] = {{1234567, 89}, {7654321, 12}};  // modification, then access
  ASSERT_TRUE(fsetattrlist(*f, al, ts, sizeof ts, 0));
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mtimespec.tv_sec, 1234567);
  EXPECT_EQ(st->st_mtimespec.tv_nsec, 89);
  EXPECT_EQ(st->st_atimespec.tv_sec, 7654321);
  EXPECT_EQ(st->st_atimespec.tv_nsec, 12);
}

// Checks that owner, group and the set-group-id bit all reach the clone. As a chown clears that
// bit, a clone that set the mode before the owner would fail here.
TEST(Clone, KeepsOwnerAndGroupAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir d;
  const std::string src = d / "owned", dst = d / "owned2";
  write_raw(src, random_bytes(100, 8));
  ASSERT_EQ(::chown(src.c_str(), 12345, 23456), 0);
  ASSERT_EQ(::chmod(src.c_str(), 02750), 0);  // after chown, which clears set-id bits
  ASSERT_TRUE(clonefile(src.c_str(), dst.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  auto c = lstat(dst.c_str());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->st_uid, 12345u);
  EXPECT_EQ(c->st_gid, 23456u);
  EXPECT_EQ(c->st_mode & 07777, 02750u);
  const std::string mine = d / "mine";
  ASSERT_TRUE(clonefile(src.c_str(), mine.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY));
  // With CLONE_NOOWNERCOPY the clone belongs to the caller, which the guard above made root.
  EXPECT_EQ(lstat(mine.c_str())->st_uid, 0u);
}

TEST(DecodeZlib, ExactStreamsOnly) {
  const Bytes data = test::text_bytes(65536, 5);
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  // Allocate for the worst case, then cut to the length written, so that z ends exactly where the
  // stream does.
  Bytes z(libdeflate_zlib_compress_bound(c, data.size()));
  z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  Bytes out(data.size());
  EXPECT_EQ(decode_zlib(z, out), data.size());
  EXPECT_EQ(out, data);
  Bytes small(data.size() - 1);
  EXPECT_FALSE(decode_zlib(z, small));                               // output would not fit
  // A zlib stream ends in a 4-byte Adler-32, so dropping 3 bytes leaves the compressed data whole
  // and cuts the checksum alone.
  EXPECT_FALSE(decode_zlib(std::span(z).first(z.size() - 3), out));  // truncated
  Bytes bad = z;
  bad[z.size() - 1] ^= 1;  // checksum
  EXPECT_FALSE(decode_zlib(bad, out));
  EXPECT_FALSE(decode_zlib({}, out));
}

TEST(Entropy, FillsAndLimits) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(getentropy(a, sizeof a));
  ASSERT_TRUE(getentropy(b, sizeof b));
  // The arrays start out zeroed, so a call that wrote nothing would leave them equal. Two random
  // 32-byte draws match with a chance of 1 in 2^256.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // One byte more than the 256 that a single getentropy call may ask for.
  std::uint8_t big[257];
  auto r = getentropy(big, sizeof big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EIO);
}

}  // namespace
}  // namespace vortle::platform
