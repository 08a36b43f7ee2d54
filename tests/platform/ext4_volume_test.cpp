// Allocation as ext4 really gives it: a loop-mounted ext4 image (root only), compressed through
// the engine, measured with Linux's own st_blocks as du does.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "brimfold/src/engine.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "support/shell_run.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::kShow;
using test::random_bytes;
using test::raw_attr_names;
using test::read_raw;
using test::TempDir;
using test::text_bytes;
using test::write_raw;

// True when the shell command exits with status 0; its output is thrown away.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A fresh ext4 file system in a sparse image on a loop device, mounted in a private folder;
// everything is undone however the test ends.
class Ext4Volume {
 public:
  // Each stage that fails returns early with mounted_ still false and the reason in why_, because
  // a constructor cannot skip the test itself. NEEDS_EXT4 reads both afterwards.
  explicit Ext4Volume(unsigned block_size) {
    image_ = dir_ / "image";
    mnt_ = dir_ / "mnt";
    ::mkdir(mnt_.c_str(), 0755);
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // The 64 MiB length is set without writing data, so the image takes up host space only as it
    // is used.
    const bool sized = fd >= 0 && ::ftruncate(fd, 64 << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) return;
    // The inode size is fixed at 256 bytes because the tests depend on how much attribute data
    // fits inside the inode.
    if (!run("mkfs.ext4 -q -F -b " + std::to_string(block_size) + " -I 256 " + image_)) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    // losetup prints the device it picked; empty output means that it found none or failed.
    loop_ = test_support::trimmed(
        test_support::run_shell("losetup -f --show " + image_ + " 2>/dev/null").output);
    if (loop_.empty()) {
      why_ = "no free loop device";
      return;
    }
    if (::mount(loop_.c_str(), mnt_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "cannot mount the image";
      return;
    }
    mounted_ = true;
  }
  ~Ext4Volume() {
    // A busy mount is detached lazily instead. Unmounting comes before the loop device is
    // released, and dir_, being a member, is destroyed after this body, so the image outlives both
    // steps.
    if (mounted_) ::umount2(mnt_.c_str(), 0) == 0 || ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!loop_.empty()) run("losetup -d " + loop_);
  }
  bool ready() const { return mounted_; }
  const std::string& why() const { return why_; }
  // An empty name gives the mount point itself with a trailing slash, which is how the last test
  // lists the folder.
  std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }

 private:
  TempDir dir_;
  std::string image_, mnt_, loop_;
  std::string why_ = "cannot make the image";
  bool mounted_ = false;
};

// A macro, because GTEST_SKIP returns from the function it stands in and must therefore expand in
// the test body. The root check comes first, so a user without root sees that reason and not a
// failed mount.
#define NEEDS_EXT4(vol)                                                           \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to loop-mount an ext4 image"; \
  if (!(vol).ready()) GTEST_SKIP() << (vol).why()

// The global lstat is named explicitly to bypass the platform's own. Linux counts st_blocks in
// units of 512 bytes, whatever the file system's block size.
std::uint64_t linux_allocated(const std::string& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::uint64_t fork_length(const std::string& p) {
  auto n = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow);
  EXPECT_TRUE(n) << p;
  return n ? *n : 0;
}

// Rounds up to whole 4 KiB blocks: 5000 becomes 8192, 4096 stays 4096 and 0 stays 0. It suits
// volumes made with that block size.
std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

brimfold::EngineOptions options() {
  auto o = brimfold::level_options(2, false);
  // Lets the tests use files of a few thousand bytes without a size limit deciding the outcome.
  o.min_size = 1;
  o.min_age.reset();  // the files are made just before
  return o;
}

brimfold::CompressOutcome compress(const std::string& p,
                                   const brimfold::EngineOptions& o = options()) {
  brimfold::FileProgress progress;
  auto r = brimfold::compress_path(p, o, &progress);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  // An error is reported above and then returned as Cancelled, so a caller asking for Compressed
  // or Unchanged gets null and stops at its own assertion.
  return r ? *r : brimfold::CompressOutcome{brimfold::CompressOutcome::Cancelled{}};
}

// Reads through the platform layer, which decompresses, whereas read_raw gives the bytes as the
// host stores them. A read error ends the loop, and the short result then fails the caller's
// comparison.
Bytes read_all(const std::string& p) {
  auto f = open(p.c_str(), O_RDONLY);
  EXPECT_TRUE(f) << p;
  Bytes out;
  std::uint8_t buf[65536];
  while (f) {
    auto n = f->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

TEST(Ext4Volume, ForkFileAllocatesExactlyItsForkBlocks) {
  Ext4Volume vol(4096);
  NEEDS_EXT4(vol);
  // With 64 KiB chunks these sizes make one, two and seven chunks.
  for (std::size_t size : {5000u, 70000u, 400000u}) {
    SCOPED_TRACE(size);
    const std::string p = vol / ("f" + std::to_string(size));
    const Bytes data = text_bytes(size, static_cast<std::uint32_t>(size));
    write_raw(p, data);
    const std::uint64_t before = linux_allocated(p);
    auto out = compress(p);
    auto* c = out.get_if<brimfold::CompressOutcome::Compressed>();
    ASSERT_NE(c, nullptr);
    const std::uint64_t fork = fork_length(p);
    // A fork must exist, or the block comparisons below would say nothing about this layout.
    ASSERT_GT(fork, 0u);
    EXPECT_EQ(linux_allocated(p), blocks_of(fork)) << "no attribute block";
    // The platform's lstat must report the same allocation as Linux does.
    EXPECT_EQ(static_cast<std::uint64_t>(lstat(p.c_str())->st_blocks) * 512, blocks_of(fork));
    // The outcome's sizes are allocations and not lengths: the 5000-byte file counts as 8192.
    EXPECT_EQ(c->original_size, before);
    EXPECT_EQ(c->compressed_size, blocks_of(fork));
    EXPECT_EQ(raw_attr_names(p), std::vector<std::string>{"user.vortle"});
    EXPECT_EQ(read_all(p), data);
  }
}

TEST(Ext4Volume, OldLayoutFileReadsRestoresAndRecompressesWithoutItsAttributeBlock) {
  Ext4Volume vol(4096);
  NEEDS_EXT4(vol);
  const Bytes data = text_bytes(300000, 9);
  const auto form = test::zlib_fork_form(data);
  // Two copies of the same form: one is restored, the other recompressed.
  const std::string a = vol / "a", b = vol / "b";
  for (const std::string& p : {a, b}) {
    test::write_old_layout_file(p, form, UF_COMPRESSED);
    // Three attributes overflow the inode: the old layout pays a block for them.
    EXPECT_EQ(linux_allocated(p), blocks_of(form.fork.size()) + 4096);
    EXPECT_EQ(lstat(p.c_str())->st_size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(read_all(p), data);
  }

  auto back = brimfold::restore_path(a);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(read_raw(a), data);
  EXPECT_FALSE(lstat(a.c_str())->st_flags & UF_COMPRESSED);
  // Restoring must take away the stored state as well as the flag, leaving no attribute behind.
  EXPECT_TRUE(raw_attr_names(a).empty());

  // Recompressing rewrites the state as one attribute, and the block goes.
  auto again = options();
  again.recompress_policy = 2;
  auto out = compress(b, again);
  ASSERT_NE(out.get_if<brimfold::CompressOutcome::Compressed>(), nullptr);
  // The fork is measured again, since recompression may give it another length than the old form
  // had.
  EXPECT_EQ(linux_allocated(b), blocks_of(fork_length(b)));
  EXPECT_EQ(raw_attr_names(b), std::vector<std::string>{"user.vortle"});
  EXPECT_EQ(read_all(b), data);
}

TEST(Ext4Volume, RewriteThatWouldNotLowerTheAllocationIsNotMade) {
  struct Case {
    const char* name;
    unsigned block_size;
    Bytes data;
  };
  // 4 KiB blocks: the inline attribute takes an attribute block, as much as the data did.
  // 1 KiB blocks: the attribute does not fit at all (E2BIG from the file system).
  Bytes mixed = random_bytes(2500, 4);
  const Bytes tail = text_bytes(1200, 4);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  // The first case holds 3000 bytes in one 4096-byte block, so an attribute block would save
  // nothing. The second is 2500 random bytes and 1200 of text, 3700 in all, or four 1 KiB blocks;
  // the random part keeps the compressed form large.
  const Case cases[] = {{"inline on 4 KiB blocks", 4096, text_bytes(3000, 8)},
                        {"no room on 1 KiB blocks", 1024, mixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own volume, unmounted at the end of the pass. A skip here leaves the
    // whole test, not just this case.
    Ext4Volume vol(c.block_size);
    NEEDS_EXT4(vol);
    const std::string p = vol / "small";
    write_raw(p, c.data);
    const std::uint64_t before = linux_allocated(p);
    auto out = compress(p);
    auto* u = out.get_if<brimfold::CompressOutcome::Unchanged>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->reason, brimfold::UnchangedReason::NotWorthwhile);
    EXPECT_EQ(linux_allocated(p), before);
    // The raw bytes are compared, so a file that was rewritten but still decompressed correctly
    // would fail.
    EXPECT_EQ(read_raw(p), c.data);
    EXPECT_TRUE(raw_attr_names(p).empty());
    // Giving up must also clean up: no temporary file may remain beside the original.
    for (const auto& e : std::filesystem::directory_iterator(vol / ""))
      EXPECT_FALSE(e.path().filename().string().starts_with(".brimfold.tmp.")) << e.path();
  }
}

}  // namespace
}  // namespace vortle::platform
