// A decmpfs header whose size disagrees with its form must read as an I/O error, and a restore
// must leave such a file as it is: reading it as an empty or shorter file would throw away the
// compressed data.
#include <cstring>

#include "brimfold/src/engine.h"
#include "helpers.h"

namespace fileops_test {
namespace {

using namespace vortle::brimfold;
namespace platform = vortle::platform;

constexpr int kShow = platform::XATTR_NOFOLLOW | platform::XATTR_SHOWCOMPRESSION;

Bytes decmpfs_of(const std::string& p) {
  Bytes v(4096);
  auto n =
      platform::getxattr(p.c_str(), platform::XATTR_DECMPFS_NAME, v.data(), v.size(), 0, kShow);
  v.resize(n ? *n : 0);
  return v;
}

// The first read error of the file (0 when it reads to its end).
int read_error(const std::string& p) {
  auto f = platform::open(p.c_str(), O_RDONLY);
  if (!f) return f.error();
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return 0;
  }
}

class LyingHeader : public TempDir {};

TEST_F(LyingHeader, SizeThatDisagreesWithTheFormReadsAsEioAndIsNotRestored) {
  struct Case {
    const char* name;
    Algorithm algo;
    std::size_t size;
    std::uint64_t claimed;  // the size written into the header afterwards
  };
  const Case cases[] = {
      {"zlib-inline-0", Algorithm::zlib(6), 3000, 0},
      {"zlib-fork-0", Algorithm::zlib(6), 200000, 0},
      {"lzfse-inline-0", Algorithm::lzfse(), 3000, 0},
      {"lzfse-fork-0", Algorithm::lzfse(), 200000, 0},
      {"lzvn-inline-0", Algorithm::lzvn(), 3000, 0},
      {"lzvn-fork-0", Algorithm::lzvn(), 200000, 0},
      {"lzbitmap-inline-0", Algorithm::lzbitmap(), 3000, 0},
      {"lzbitmap-fork-0", Algorithm::lzbitmap(), 200000, 0},
      {"lz4-inline-0", Algorithm::lz4(), 3000, 0},
      {"lz4-fork-0", Algorithm::lz4(), 200000, 0},
      {"stored-inline-0", Algorithm::stored(), 2000, 0},
      {"stored-fork-0", Algorithm::stored(), 200000, 0},
      // Chunk counts that do not match the table: one chunk more, one chunk fewer.
      {"lzfse-fork-more", Algorithm::lzfse(), 200000, 200000 + 65536},
      {"zlib-fork-fewer", Algorithm::zlib(6), 200000, 200000 - 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = text_bytes(c.size, static_cast<unsigned>(c.size));
    const std::string p = make(c.name, data);
    EngineOptions o = test_options();
    o.candidates = {c.algo};
    o.ratio = 2.0;  // a stored form is never smaller
    auto out = compress_path(p, o, nullptr);
    ASSERT_TRUE(out && out->get_if<CompressOutcome::Compressed>() != nullptr);

    Bytes attr = decmpfs_of(p);
    ASSERT_GE(attr.size(), 16u);
    std::uint64_t claimed = c.claimed;
    std::memcpy(attr.data() + 8, &claimed, 8);  // little-endian host
    ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_DECMPFS_NAME, attr.data(),
                                   attr.size(), 0, kShow));
    ASSERT_EQ(decmpfs_of(p), attr);

    EXPECT_EQ(read_error(p), EIO);
    auto back = restore_path(p);
    EXPECT_FALSE(back.has_value());
    EXPECT_TRUE(flagged(p));
    EXPECT_EQ(decmpfs_of(p), attr) << "the compressed form is kept";

    // Putting the true size back gives the file's bytes again: nothing was lost.
    std::uint64_t real = c.size;
    std::memcpy(attr.data() + 8, &real, 8);
    ASSERT_TRUE(platform::setxattr(p.c_str(), platform::XATTR_DECMPFS_NAME, attr.data(),
                                   attr.size(), 0, kShow));
    EXPECT_EQ(read_all(p), data);
  }
}

}  // namespace
}  // namespace fileops_test
