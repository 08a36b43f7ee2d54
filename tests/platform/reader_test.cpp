// Compressed files built byte by byte here (not with the engine's writer), read back through the
// platform's reader.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include "platform/decmpfs_reader.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/xattr.h"
#include "test_support.h"

namespace vortle::platform {
namespace {

using test::put_be16;
using test::put_be32;
using test::put_le32;
using test::put_le64;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t type, std::uint64_t size) {
  Bytes h = {'f', 'p', 'm', 'c'};
  put_le32(h, type);
  put_le64(h, size);
  return h;
}

Bytes zlib(const std::uint8_t* p, std::size_t n) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(c, n));
  out.resize(libdeflate_zlib_compress(c, p, n, out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Chunk i as the form stores it: zlib when `compress`, else marker + raw bytes.
Bytes stored_chunk(const Bytes& data, std::size_t i, bool compress, std::uint8_t marker) {
  const std::size_t start = i * 65536, n = std::min<std::size_t>(65536, data.size() - start);
  if (compress) return zlib(data.data() + start, n);
  Bytes c = {marker};
  c.insert(c.end(), data.begin() + start, data.begin() + start + n);
  return c;
}

Bytes offset_table_fork(const std::vector<Bytes>& chunks) {
  Bytes f;
  std::uint32_t off = 4 * (chunks.size() + 1);
  put_le32(f, off);
  for (const Bytes& c : chunks) put_le32(f, off += c.size());
  for (const Bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
  return f;
}

Bytes zlib_resource_fork(const std::vector<Bytes>& chunks) {
  const std::uint32_t count = chunks.size();
  std::uint32_t total = 0;
  for (const Bytes& c : chunks) total += c.size();
  const std::uint32_t m = 264 + 8 * count + total;
  Bytes f;
  put_be32(f, 256);
  put_be32(f, m);
  put_be32(f, m - 256);
  put_be32(f, 50);
  f.resize(256, 0);
  put_be32(f, m - 260);
  put_le32(f, count);
  std::uint32_t rel = 4 + 8 * count;
  for (const Bytes& c : chunks) {
    put_le32(f, rel);
    put_le32(f, c.size());
    rel += c.size();
  }
  for (const Bytes& c : chunks) f.insert(f.end(), c.begin(), c.end());
  f.resize(f.size() + 16 + 4 + 2 + 2, 0);  // reserved header copy, handle, file ref, attributes
  put_be16(f, 28);
  put_be16(f, 50);
  put_be16(f, 0);
  for (char ch : std::string("cmpf")) f.push_back(static_cast<std::uint8_t>(ch));
  put_be16(f, 0);
  put_be16(f, 10);
  put_be16(f, 1);
  put_be16(f, 0xFFFF);
  f.resize(f.size() + 1 + 3 + 4, 0);
  EXPECT_EQ(f.size(), m + 50);
  return f;
}

// The state every compressed file is in: the header attribute, the fork as the whole contents,
// the flag.
void make_compressed(const std::string& p, const Bytes& attr, const Bytes* fork) {
  test::write_raw(p, {});
  ASSERT_TRUE(setxattr(p.c_str(), XATTR_DECMPFS_NAME, attr.data(), attr.size(), 0, XATTR_NOFOLLOW));
  if (fork) {
    auto f = open((p + kNamedForkSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->pwrite(fork->data(), fork->size(), 0), fork->size());
  }
  ASSERT_TRUE(lchflags(p.c_str(), UF_COMPRESSED));
}

Result<Bytes> read_through(const std::string& p) {
  auto f = open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!f) return fail(f.error());
  Bytes out;
  std::uint8_t buf[10007];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

struct Case {
  const char* name;
  std::size_t size;
  bool fork;
  bool zlib;
};

class ReaderForms : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderForms, ReadsOriginalBytes) {
  const Case c = GetParam();
  TempDir d;
  const std::string p = d / "file";
  const Bytes data = test::text_bytes(c.size, 11);
  Bytes fork;
  if (!c.fork) {
    Bytes attr = header(c.zlib ? 3 : 9, data.size());
    Bytes payload = c.zlib ? zlib(data.data(), data.size()) : Bytes{0xCC};
    if (!c.zlib) payload.insert(payload.end(), data.begin(), data.end());
    attr.insert(attr.end(), payload.begin(), payload.end());
    make_compressed(p, attr, nullptr);
  } else {
    std::vector<Bytes> chunks;
    const std::size_t count = (data.size() + 65535) / 65536;
    for (std::size_t i = 0; i < count; ++i) {
      // In the zlib form one chunk is kept raw behind its marker, as for an incompressible chunk.
      const bool compress = c.zlib && i != 1;
      chunks.push_back(stored_chunk(data, i, compress, c.zlib ? 0xFF : 0xCC));
    }
    fork = c.zlib ? zlib_resource_fork(chunks) : offset_table_fork(chunks);
    make_compressed(p, header(c.zlib ? 4 : 10, data.size()), &fork);
  }
  auto got = read_through(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, data);

  auto st = lstat(p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, static_cast<std::int64_t>(data.size()));
  auto f = open(p.c_str(), O_RDONLY);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), File::Kind::Decompressed);
  EXPECT_EQ(f->fstat()->st_size, static_cast<std::int64_t>(data.size()));
  // Positioned reads across chunk boundaries and past the end.
  for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{65530}, std::uint64_t{131000},
                            std::uint64_t{data.size() - 1}, std::uint64_t{data.size()}}) {
    if (off > data.size()) continue;
    std::uint8_t buf[100];
    auto n = f->pread(buf, sizeof buf, off);
    ASSERT_TRUE(n) << off;
    ASSERT_EQ(*n, std::min<std::size_t>(100, data.size() - off));
    EXPECT_TRUE(std::equal(buf, buf + *n, data.begin() + off)) << off;
  }
  // Other programs see the fork as the contents.
  if (c.fork) {
    EXPECT_EQ(test::read_raw(p), fork);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReaderForms,
                         ::testing::Values(Case{"StoredInline", 3000, false, false},
                                           Case{"ZlibInline", 3786, false, true},
                                           Case{"StoredFork", 150000, true, false},
                                           Case{"ZlibFork", 200000, true, true},
                                           Case{"ZlibForkExactChunk", 131072, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A fork form whose chunk 1 is stored with zlib, so that damage to it is caught by decoding.
struct Damaged {
  TempDir d;
  std::string p = d / "file";
  Bytes data = test::text_bytes(200000, 12);
  std::vector<Bytes> chunks;
  Damaged() {
    for (std::size_t i = 0; i < 4; ++i) chunks.push_back(stored_chunk(data, i, true, 0xFF));
  }
  void write(const Bytes& fork, std::uint64_t size) { make_compressed(p, header(4, size), &fork); }
};

void expect_eio_at(const std::string& p, std::uint64_t off) {
  auto f = open(p.c_str(), O_RDONLY);
  ASSERT_TRUE(f);
  std::uint8_t buf[16];
  auto n = f->pread(buf, sizeof buf, off);
  ASSERT_FALSE(n) << off;
  EXPECT_EQ(n.error(), EIO);
}

TEST(ReaderErrors, CorruptChunkReadsAsEio) {
  Damaged t;
  t.chunks[1][t.chunks[1].size() / 2] ^= 0x40;
  t.write(zlib_resource_fork(t.chunks), t.data.size());
  expect_eio_at(t.p, 70000);
  // The other chunks still read.
  auto f = open(t.p.c_str(), O_RDONLY);
  std::uint8_t buf[100];
  ASSERT_EQ(f->pread(buf, 100, 0), 100u);
  EXPECT_TRUE(std::equal(buf, buf + 100, t.data.begin()));
  auto whole = read_through(t.p);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), EIO);
}

TEST(ReaderErrors, WrongLengthsAndTablesReadAsEio) {
  {
    Damaged t;  // the header promises one byte more than the chunks hold
    t.write(zlib_resource_fork(t.chunks), t.data.size() + 1);
    expect_eio_at(t.p, 196608);
  }
  {
    Damaged t;  // a raw chunk one byte short
    t.chunks[2] = stored_chunk(t.data, 2, false, 0xFF);
    t.chunks[2].pop_back();
    t.write(zlib_resource_fork(t.chunks), t.data.size());
    expect_eio_at(t.p, 140000);
  }
  {
    Damaged t;  // an entry pointing past the map
    Bytes fork = zlib_resource_fork(t.chunks);
    fork[264 + 8 + 4] = 0xFF;
    fork[264 + 8 + 5] = 0xFF;
    t.write(fork, t.data.size());
    expect_eio_at(t.p, 0);
  }
  {
    Damaged t;  // an offset-table fork under a zlib type
    t.write(offset_table_fork(t.chunks), t.data.size());
    expect_eio_at(t.p, 0);
  }
  {
    TempDir d;  // unrecognised type 5, and a flag without any header
    const std::string p = d / "t5";
    Bytes attr = header(5, 10);
    attr.resize(26, 'x');
    make_compressed(p, attr, nullptr);
    expect_eio_at(p, 0);
    const std::string q = d / "bare";
    test::write_raw(q, {1, 2, 3});
    ASSERT_TRUE(lchflags(q.c_str(), UF_COMPRESSED));
    expect_eio_at(q, 0);
  }
}

// Damage anywhere in the fork's head (tables, header words, map) or the decmpfs header: every read
// gives the original bytes (the damage was harmless) or EIO, never other bytes.
TEST(ReaderErrors, DamagedHeadsNeverReadAsWrongBytes) {
  Damaged base;
  const Bytes fork = zlib_resource_fork(base.chunks);
  const Bytes attr = header(4, base.data.size());
  std::mt19937 rng(77);
  TempDir d;
  for (int round = 0; round < 60; ++round) {
    Bytes f = fork, a = attr;
    const bool in_attr = round % 5 == 0;
    for (int k = 0; k < 1 + round % 3; ++k) {
      if (in_attr) {
        a[rng() % a.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      } else {
        // The head (header, length word, count, entries) or the map at the end.
        const std::size_t at =
            rng() % 2 ? rng() % (264 + 8 * base.chunks.size()) : f.size() - 1 - rng() % 50;
        f[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
    }
    const std::string p = d / ("m" + std::to_string(round));
    make_compressed(p, a, &f);
    auto got = read_through(p);
    if (got) {
      EXPECT_EQ(*got, base.data) << "round " << round;
    } else {
      EXPECT_EQ(got.error(), EIO) << "round " << round;
    }
  }
}

TEST(ReaderErrors, TestHookCorruptsOneChunk) {
  Damaged t;
  t.write(zlib_resource_fork(t.chunks), t.data.size());
  auto st = lstat(t.p.c_str());
  ASSERT_TRUE(st);
  const std::uint64_t ino = st->st_ino;
  set_decode_corruption_hook_for_testing(
      [ino](const DecodedChunkId& id) { return id.inode == ino && id.chunk == 2; });
  auto got = read_through(t.p);
  set_decode_corruption_hook_for_testing({});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), t.data.size());
  EXPECT_NE(*got, t.data);
  std::size_t diffs = 0;
  for (std::size_t i = 0; i < t.data.size(); ++i) diffs += (*got)[i] != t.data[i];
  EXPECT_EQ(diffs, 1u);
  EXPECT_NE((*got)[131072], t.data[131072]);
  EXPECT_EQ(*read_through(t.p), t.data);  // cleared
}

TEST(ReaderWrite, OpeningForWritingDecompressesInPlace) {
  Damaged t;
  t.write(zlib_resource_fork(t.chunks), t.data.size());
  {
    auto f = open(t.p.c_str(), O_RDWR);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->kind(), File::Kind::Data);
  }
  EXPECT_EQ(test::read_raw(t.p), t.data);
  auto st = lstat(t.p.c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_flags, 0u);
  EXPECT_FALSE(getxattr(t.p.c_str(), XATTR_DECMPFS_NAME, nullptr, 0, 0, XATTR_SHOWCOMPRESSION));
  EXPECT_FALSE(
      getxattr(t.p.c_str(), XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, XATTR_SHOWCOMPRESSION));

  // O_TRUNC drops the form; a form that does not decode refuses the open and stays.
  Damaged u;
  u.write(zlib_resource_fork(u.chunks), u.data.size());
  ASSERT_TRUE(open(u.p.c_str(), O_WRONLY | O_TRUNC));
  EXPECT_TRUE(test::read_raw(u.p).empty());
  EXPECT_EQ(lstat(u.p.c_str())->st_flags, 0u);
  Damaged v;
  v.chunks[3][5] ^= 0x10;
  const Bytes fork = zlib_resource_fork(v.chunks);
  v.write(fork, v.data.size());
  auto bad = open(v.p.c_str(), O_RDWR);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EIO);
  EXPECT_EQ(lstat(v.p.c_str())->st_flags, UF_COMPRESSED);
}

}  // namespace
}  // namespace vortle::platform
