// The engine's use of the file-system stand-in, call for call: stage a clone, apply a compressed
// form to it, read it back, swap it in, recompress it, and restore it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "format/format.h"
#include "platform/attrlist.h"
#include "platform/clonefile.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

namespace fmt = brimfold::format;
using test::zlib_chunk;
using Bytes = std::vector<std::uint8_t>;
using test::kShow;

// Writes the fork the way the engine's writer does and answers the decmpfs attribute value.
Bytes write_form(const std::string& staged, const Bytes& data, std::uint8_t tag) {
  const bool zlib = tag == fmt::kTagZlib;
  const std::uint64_t count = fmt::chunk_count(data.size());
  // The fork is written through its own path, so the staged file's data is untouched here. EXPECT_
  // is used throughout because gtest's ASSERT_ macros need a function that returns void.
  auto fork = open((staged + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_TRUE(fork) << fork.error();
  // Worst-case room is set aside first; the final ftruncate cuts the fork back to the bytes really
  // used.
  EXPECT_TRUE(fork->ftruncate(fmt::worst_case_fork_length(zlib, count)));
  // Where the chunks begin depends on the format and chunk count alone, so they can be written
  // before the table that records their lengths.
  std::uint64_t pos = fmt::chunk_data_start(zlib, count);
  std::vector<std::uint32_t> lengths;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data.data() + i * fmt::kChunkSize;
    const std::size_t n = fmt::chunk_length(data.size(), i);
    const Bytes c = zlib ? zlib_chunk(p, n) : *fmt::raw_chunk(tag, std::span(p, n));
    EXPECT_EQ(fork->pwrite(c.data(), c.size(), pos), c.size());
    pos += c.size();
    lengths.push_back(static_cast<std::uint32_t>(c.size()));
  }
  // The table goes in last, at offset 0, because each chunk's stored length is known only after it
  // is encoded.
  const Bytes table = *fmt::build_fork_table(zlib, lengths);
  EXPECT_EQ(fork->pwrite(table.data(), table.size(), 0), table.size());
  // The zlib form ends with a resource map straight after the last chunk; pos moves past it so the
  // trim below keeps it.
  if (zlib) {
    const auto map = fmt::zlib_resource_map();
    EXPECT_EQ(fork->pwrite(map.data(), map.size(), pos), map.size());
    pos += map.size();
  }
  EXPECT_TRUE(fork->ftruncate(pos));
  EXPECT_TRUE(fork->close());
  // The header is handed back, not written: the caller attaches it once the fork is complete.
  const auto h = *fmt::build_fork_header(tag, data.size());
  return Bytes(h.begin(), h.end());
}

// Gives the file the modification and access times held in st. Call it after the last write or
// truncation, which would move the modification time again.
void set_times(File& f, const Stat& st) {
  attrlist al;
  al.bitmapcount = ATTR_BIT_MAP_COUNT;
  al.commonattr = ATTR_CMN_MODTIME | ATTR_CMN_ACCTIME;
  // The values must follow the order of the attribute bits, modification time before access time,
  // whatever order the mask is written in.
  const timespec ts[2] = {st.st_mtimespec, st.st_atimespec};
  ASSERT_TRUE(fsetattrlist(f, al, ts, sizeof ts, 0));
}

// Clears an old form, applies a new one and proves it; the clone then replaces `path`.
void compress(const std::string& path, const std::string& staged, const Bytes& original,
              std::uint8_t tag) {
  ASSERT_TRUE(clonefile(path.c_str(), staged.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  // Taken before the swap, while the path still names the old file; it supplies the times to copy
  // and to check at the end.
  const Stat before = *lstat(path.c_str());
  auto st = lstat(staged.c_str());
  ASSERT_TRUE(st);
  // A plain source skips this block; the second compress call of the test enters it.
  if (st->st_flags & UF_COMPRESSED) {
    // The flag goes before the attributes, so the clone is not marked compressed while its form is
    // being removed.
    ASSERT_TRUE(chflags(staged.c_str(), st->st_flags & ~UF_COMPRESSED));
    for (const char* n : {XATTR_DECMPFS_NAME, XATTR_RESOURCEFORK_NAME}) {
      auto r = removexattr(staged.c_str(), n, XATTR_NOFOLLOW);
      // A form need not have both attributes, so a missing one is accepted.
      ASSERT_TRUE(r || r.error() == ENOATTR) << n;
    }
    // With the old form gone the clone is an empty plain file.
    EXPECT_EQ(lstat(staged.c_str())->st_size, 0);
  }
  const Bytes attr = write_form(staged, original, tag);
  ASSERT_TRUE(
      setxattr(staged.c_str(), XATTR_DECMPFS_NAME, attr.data(), attr.size(), 0, XATTR_NOFOLLOW));
  {
    // The plain bytes are dropped once the fork and header are both in place. After an old form
    // was cleared the data is already empty.
    auto f = open(staged.c_str(), O_WRONLY);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->ftruncate(0));
  }
  {
    auto f = open(staged.c_str(), O_WRONLY);
    ASSERT_TRUE(f);
    // The flag is set last of the form's parts, when there is something complete to decompress,
    // and the times follow all the changes.
    ASSERT_TRUE(fchflags(*f, UF_COMPRESSED));
    set_times(*f, before);
  }
  // Read-back through the file system's decompression.
  {
    // The path still holds the old file, so a form that reads back wrongly stops here, before the
    // swap. On recompression both sides are decompressed.
    auto a = open(staged.c_str(), O_RDONLY);
    auto b = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(a && b);
    Bytes x(1 << 20), y(1 << 20);
    for (;;) {
      auto n = a->read(x.data(), x.size());
      auto m = b->read(y.data(), y.size());
      ASSERT_TRUE(n && m);
      ASSERT_EQ(*n, *m);
      ASSERT_EQ(0, std::memcmp(x.data(), y.data(), *n));
      // The counts were just found equal, so zero means both files ended together and neither is
      // longer.
      if (*n == 0) break;
    }
  }
  // The swap leaves both names in place: the staged name now holds the old file. Unlinking it also
  // frees the name for the next compress call.
  ASSERT_TRUE(renamex_np(staged.c_str(), path.c_str(), RENAME_SWAP));
  ASSERT_EQ(::unlink(staged.c_str()), 0);
  const Stat after = *lstat(path.c_str());
  EXPECT_EQ(after.st_flags, UF_COMPRESSED);
  EXPECT_EQ(after.st_size, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(after.st_mtimespec.tv_sec, before.st_mtimespec.tv_sec);
  EXPECT_EQ(after.st_mtimespec.tv_nsec, before.st_mtimespec.tv_nsec);
}

// What the data of a compressed file takes: its two attributes, sized without reading.
std::uint64_t stored_data_size(const std::string& p) {
  // A null buffer of size 0 asks for the attribute's length; an attribute that is missing counts
  // as 0 in the sum.
  auto d = getxattr(p.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow);
  auto r = getxattr(p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow);
  return (d ? *d : 0) + (r ? *r : 0);
}

// Uses two clones: the reader stays compressed and supplies the plain bytes, while the target
// loses its form and receives them. The path keeps its compressed file until the final swap.
void restore(const std::string& path, const std::string& reader_path,
             const std::string& target_path) {
  ASSERT_TRUE(clonefile(path.c_str(), reader_path.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  ASSERT_TRUE(clonefile(path.c_str(), target_path.c_str(), CLONE_NOFOLLOW | CLONE_ACL));
  const Stat times = *lstat(target_path.c_str());
  // The result of removing the fork is ignored, since a form may have none, but the header
  // attribute must be there to remove.
  ASSERT_TRUE(chflags(target_path.c_str(), times.st_flags & ~UF_COMPRESSED));
  (void)removexattr(target_path.c_str(), XATTR_RESOURCEFORK_NAME, XATTR_NOFOLLOW);
  ASSERT_TRUE(removexattr(target_path.c_str(), XATTR_DECMPFS_NAME, XATTR_NOFOLLOW));
  {
    auto in = open(reader_path.c_str(), O_RDONLY);
    auto out = open(target_path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(in && out);
    // The reader reports the uncompressed size, so the target can be sized before the copy; the
    // later ftruncate sets it to the count really copied.
    const auto size = in->fstat()->st_size;
    ASSERT_TRUE(out->ftruncate(size));
    std::uint8_t buf[8192];
    std::uint64_t copied = 0;
    for (;;) {
      auto n = in->read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      ASSERT_EQ(out->write(buf, *n), *n);
      copied += *n;
    }
    ASSERT_TRUE(out->ftruncate(copied));
    set_times(*out, times);
  }
  ASSERT_EQ(::unlink(reader_path.c_str()), 0);
  ASSERT_TRUE(renamex_np(target_path.c_str(), path.c_str(), RENAME_SWAP));
  ASSERT_EQ(::unlink(target_path.c_str()), 0);
}

TEST(EngineFlow, CompressRecompressRestore) {
  test::TempDir d;
  const std::string path = d / "doc.txt", staged = d / ".staged";
  // This makes 328457 bytes: five full 64 KiB chunks and a sixth of 777 bytes, so the short last
  // chunk is covered too.
  const Bytes original = test::text_bytes(5 * 65536 + 777, 21);
  test::write_raw(path, original);
  // An unrelated attribute, which has to survive both compressions and the restore.
  ASSERT_TRUE(setxattr(path.c_str(), "com.example.keep", "k", 1, 0, XATTR_NOFOLLOW));
  const std::int64_t plain_blocks = lstat(path.c_str())->st_blocks;

  compress(path, staged, original, fmt::kTagZlib);
  const Stat z = *lstat(path.c_str());
  EXPECT_LT(z.st_blocks, plain_blocks / 2);  // the saving is real
  const std::uint64_t zsize = stored_data_size(path);
  EXPECT_GT(zsize, 16u);
  // The 16 bytes are the header attribute, which is counted in zsize but is not part of the raw
  // contents.
  EXPECT_EQ(test::read_raw(path).size() + 16, zsize);  // the contents are the fork alone

  compress(path, staged, original, fmt::kTagStored);  // recompressed: old form cleared first
  // Stored chunks take one byte more than their data, so six chunks come to 328457 + 6 = 328463
  // bytes, plus the table and the 16-byte header.
  EXPECT_EQ(stored_data_size(path), 16 + fmt::table_overhead(false, 6) + original.size() + 6);

  restore(path, d / ".reader", d / ".target");
  const Stat r = *lstat(path.c_str());
  EXPECT_EQ(r.st_flags, 0u);
  EXPECT_EQ(r.st_size, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(test::read_raw(path), original);
  EXPECT_FALSE(getxattr(path.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow));
  EXPECT_FALSE(getxattr(path.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow));
  EXPECT_TRUE(getxattr(path.c_str(), "com.example.keep", nullptr, 0, 0, kShow));
  // z was taken after the first compression, so this covers the recompression and the restore
  // together.
  EXPECT_EQ(r.st_mtimespec.tv_sec, z.st_mtimespec.tv_sec);
}

}  // namespace
}  // namespace vortle::platform
