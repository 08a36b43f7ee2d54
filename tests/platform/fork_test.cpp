/*
 * Checks files that carry a resource fork beside their data fork, reached either by the path with
 * a suffix or as an extended attribute. The helpers write both forks, then compare what the
 * platform layer returns for each with what read_raw finds in the underlying file. Growing,
 * shrinking or emptying the data fork must leave the fork's bytes as they were. The two checks
 * that resize the data fork take a folder, so the same steps run in a TempDir and on tmpfs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include "platform/file.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using test::random_bytes;
using test::read_raw;
using test::TempDir;
using test::write_raw;

// Reads to the end through the layer's own read(). A failure is recorded with EXPECT, since ASSERT
// can't be used in a function that returns a value, and the bytes read so far are returned.
std::vector<std::uint8_t> read_all(File& f) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[7001];  // odd size: reads straddle every boundary
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    EXPECT_TRUE(n) << (n ? 0 : n.error());
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// A failed open also returns an empty vector, so where a caller expects emptiness, the EXPECT in
// here is what tells the two apart.
std::vector<std::uint8_t> read_path(const std::string& path) {
  auto f = open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(f) << (f ? 0 : f.error());
  if (!f) return {};
  return read_all(*f);
}

// A failed ASSERT leaves only this helper; the calling check goes on and fails at its own
// comparisons.
void write_fork(const std::string& file, const std::vector<std::uint8_t>& fork) {
  auto f = open((file + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(f) << f.error();
  // Laid out the way the engine's writer does it: sized first, the tail before the head.
  ASSERT_TRUE(f->ftruncate(fork.size() + 100000));
  // For a fork of 10000 bytes the size is first set to 110000, bytes 5000 to 9999 are written,
  // then 0 to 4999, and the surplus is cut off. With an odd size the tail is the longer part by
  // one byte.
  const std::size_t half = fork.size() / 2;
  ASSERT_EQ(f->pwrite(fork.data() + half, fork.size() - half, half), fork.size() - half);
  ASSERT_EQ(f->pwrite(fork.data(), half, 0), half);
  ASSERT_TRUE(f->ftruncate(fork.size()));
  auto st = f->fstat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(fork.size()));
  ASSERT_TRUE(f->close());
}

// The fork sits beside a full data fork; emptying the data fork leaves the file's contents equal
// to the fork, and only the fork's blocks allocated. A small fork is copied down, a large one
// (longer than the data, so the ranges overlap) moved by the file system where it can.
void check_fork_then_truncate(const std::string& dir, std::size_t fork_size = 200003) {
  const std::string p = dir + "/f";
  const auto data = random_bytes(300000, 1);
  const auto fork = random_bytes(fork_size, 2);
  write_raw(p, data);
  write_fork(p, fork);

  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 300000);
  EXPECT_EQ(read_path(p), data);
  EXPECT_EQ(read_path(p + kNamedForkSuffix), fork);
  // A null buffer of size 0 asks for the length alone.
  auto len = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, XATTR_NOFOLLOW);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, fork.size());

  {
    auto f = open(p.c_str(), O_WRONLY);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->ftruncate(0));
  }
  EXPECT_EQ(read_raw(p), fork);
  struct ::stat raw {};
  ASSERT_EQ(::stat(p.c_str(), &raw), 0);
  // Rounds up to whole 4096-byte blocks: 200003 bytes need 49 blocks, or 200704 bytes. If the
  // 300000 bytes of data stayed allocated, the upper bound would fail; the lower one, a block less
  // than the fork, shows that the fork is really stored. st_blocks counts units of 512 bytes.
  const std::int64_t fork_blocks_bytes = (fork.size() + 4095) / 4096 * 4096;
  EXPECT_LE(raw.st_blocks * 512, fork_blocks_bytes);
  EXPECT_GE(raw.st_blocks * 512, static_cast<std::int64_t>(fork.size()) - 4096);
  st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 0);
  EXPECT_EQ(read_path(p + kNamedForkSuffix), fork);
  EXPECT_TRUE(read_path(p).empty());
}

TEST(ResourceFork, TruncatingDataForkMovesForkToStart) {
  // The sizes lie on either side of the 300000 bytes of data: 200003 is shorter, and (3 << 19) + 3
  // is 1572867. Neither is a multiple of 4096, so the fork's last block is partly filled.
  for (std::size_t fork_size : {std::size_t{200003}, std::size_t{(3 << 19) + 3}}) {
    SCOPED_TRACE(fork_size);
    TempDir d;
    check_fork_then_truncate(d.path(), fork_size);
  }
}

// A folder on tmpfs, which can neither collapse nor insert ranges: there the fork is moved by
// copying. Empty when /dev/shm is missing or has no user attributes.
struct ShmDir {
  std::string path;
  ShmDir() {
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed.
    char tmpl[] = "/dev/shm/vortle-platform-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    path = tmpl;
    // Setting a probe attribute is the test for support. On failure the folder is removed and path
    // cleared, which makes the caller skip and leaves the destructor nothing to do.
    if (::setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) {
      std::filesystem::remove_all(path);
      path.clear();
    }
  }
  ~ShmDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

TEST(ResourceFork, TruncatingDataForkByCopyWhereCollapseIsMissing) {
  ShmDir d;
  if (d.path.empty()) GTEST_SKIP() << "no /dev/shm with user attributes";
  check_fork_then_truncate(d.path);
}

void check_data_fork_grows_and_shrinks(const std::string& dir) {
  const std::string p = dir + "/g";
  const auto data = random_bytes(5000, 3);
  const auto fork = random_bytes(10000, 4);
  write_raw(p, data);
  write_fork(p, fork);
  {
    auto f = open(p.c_str(), O_RDWR);
    ASSERT_TRUE(f);
    const auto more = random_bytes(3000, 5);
    // The data fork ends at 5000 and the write starts at 20000, so the size becomes 23000. Bytes
    // 5000 to 19999 were never written and must read as zeros, not as bytes of the fork.
    ASSERT_EQ(f->pwrite(more.data(), more.size(), 20000), more.size());
    auto st = f->fstat();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_size, 23000);
    std::vector<std::uint8_t> want = data;
    want.resize(20000, 0);
    want.insert(want.end(), more.begin(), more.end());
    // read_path opens the file anew while f is still open, so the change has to be visible to
    // other descriptors at once.
    EXPECT_EQ(read_path(p), want);
    EXPECT_EQ(read_path(p + kNamedForkSuffix), fork);

    ASSERT_TRUE(f->ftruncate(100));
    ASSERT_TRUE(f->ftruncate(200));  // the bytes between come back as zeros
    // Only the first 100 bytes survive the cut; the old bytes 100 to 199 must not reappear when
    // the size goes back to 200.
    want.assign(data.begin(), data.begin() + 100);
    want.resize(200, 0);
    EXPECT_EQ(read_path(p), want);
    EXPECT_EQ(read_path(p + kNamedForkSuffix), fork);
  }
  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 200);
}

TEST(ResourceFork, DataForkGrowsPastForkAndShrinks) {
  TempDir d;
  check_data_fork_grows_and_shrinks(d.path());
}

TEST(ResourceFork, DataForkGrowsPastForkByCopyWhereInsertIsMissing) {
  ShmDir d;
  if (d.path.empty()) GTEST_SKIP() << "no /dev/shm with user attributes";
  check_data_fork_grows_and_shrinks(d.path);
}

TEST(ResourceFork, OpenModesAndAttributeView) {
  TempDir d;
  const std::string p = d / "v";
  const std::string rsrc = p + kNamedForkSuffix;
  write_raw(p, random_bytes(100, 6));

  // One missing fork has three faces: ENOENT by path, ENOATTR as an attribute, and an empty list
  // of names.
  auto none = open(rsrc.c_str(), O_RDONLY);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ENOENT);
  auto g = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, 0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ENOATTR);
  auto n = listxattr(p.c_str(), nullptr, 0, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // setxattr at position 0 replaces the fork; at a position it writes there.
  const std::string a = "first fork contents", b = "XY";
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, a.data(), a.size(), 0, 0));
  // The two bytes land on the "fo" of "fork", and the rest of the 19 bytes stays, so a write at a
  // position doesn't shorten the fork.
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, b.data(), b.size(), 6, 0));
  char buf[64] = {};
  auto r = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, buf, sizeof buf, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "first XYrk contents");
  // Position 15 with room for 4 bytes reads exactly the last four of the 19.
  r = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, buf, 4, 15, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "ents");
  auto c = setxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, a.data(), a.size(), 0, XATTR_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), EEXIST);

  std::vector<char> names(*listxattr(p.c_str(), nullptr, 0, 0));
  ASSERT_TRUE(listxattr(p.c_str(), names.data(), names.size(), 0));
  // Names in the list end with a NUL, so this string is the first name alone.
  EXPECT_EQ(std::string(names.data()), XATTR_RESOURCEFORK_NAME);

  auto excl = open(rsrc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error(), EEXIST);
  {
    auto t = open(rsrc.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(t);
    auto st = t->fstat();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_size, 0);
  }
  // Filled again after the truncation, so that the removal has bytes to drop and the raw size of
  // 100 proves that none stay behind.
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, a.data(), a.size(), 0, 0));
  ASSERT_TRUE(removexattr(p.c_str(), XATTR_RESOURCEFORK_NAME, 0));
  EXPECT_EQ(read_raw(p).size(), 100u);  // the data fork alone is left
  auto gone = removexattr(p.c_str(), XATTR_RESOURCEFORK_NAME, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ENOATTR);
  char raw[64];
  // Removing the fork must also take away the attribute user.vortle on the underlying file; only
  // the failure counts, not the buffer.
  EXPECT_LT(::lgetxattr(p.c_str(), "user.vortle", raw, sizeof raw), 0);
}

TEST(ResourceFork, SizeOfHugeForkWithoutReading) {
  TempDir d;
  const std::string p = d / "huge";
  write_raw(p, {});
  {
    auto f = open((p + kNamedForkSuffix).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_TRUE(f);
    // 6 << 30 is 6442450944, more than 32 bits can hold; a length cut to 32 bits would come back
    // as 2147483648.
    ASSERT_TRUE(f->ftruncate(6ull << 30));  // sparse: nothing is written
  }
  auto len = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, XATTR_NOFOLLOW);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 6ull << 30);
  // By its suffixed path the fork reports its own size, though the data fork is empty.
  auto st = lstat((p + kNamedForkSuffix).c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(6ull << 30));
}

}  // namespace
}  // namespace vortle::platform
