/*
 * Pins the byte layout of compressed files: the 16-byte header, the inline attribute that carries
 * small content, and the fork that holds larger content as chunks behind a table. Forks come in
 * two kinds, chosen by a bool: a plain list of little-endian offsets, or the zlib form with a
 * big-endian outer header and a trailing map. Most tests build a form, check its bytes by position
 * and parse it again, and the rest feed damaged or oversized input that has to be refused.
 */
#include "format/format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fmt = vortle::brimfold::format;

namespace {

// Each byte is widened before the shift, because a uint8_t would become a signed int and a high
// byte shifted by 24 would reach its sign bit. The vector must hold at + 4 bytes; callers assert
// the size first.
std::uint32_t be32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v[at]} << 24 | std::uint32_t{v[at + 1]} << 16 |
         std::uint32_t{v[at + 2]} << 8 | v[at + 3];
}
std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v[at]} | std::uint32_t{v[at + 1]} << 8 | std::uint32_t{v[at + 2]} << 16 |
         std::uint32_t{v[at + 3]} << 24;
}

TEST(FormatTables, TypesAndMarkersByTag) {
  struct Row {
    std::uint8_t tag;
    std::uint32_t inl, fork;
    std::uint8_t marker;
  };
  // Several tags share one pair of types, such as 1 and 4 with 11 and 12. The fork type is the
  // inline type plus one in each row.
  const Row rows[] = {{0, 3, 4, 0xFF},   {1, 11, 12, 0xFF}, {2, 7, 8, 0x06}, {3, 13, 14, 0xFF},
                      {4, 11, 12, 0xFF}, {5, 15, 16, 0xFF}, {6, 7, 8, 0x06}, {7, 13, 14, 0xFF},
                      {8, 15, 16, 0xFF}, {9, 9, 10, 0xCC}};
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.tag));
    EXPECT_EQ(fmt::inline_type(r.tag), r.inl);
    EXPECT_EQ(fmt::fork_type(r.tag), r.fork);
    EXPECT_EQ(fmt::raw_chunk_marker(r.tag), r.marker);
  }
  EXPECT_FALSE(fmt::inline_type(10));
  EXPECT_FALSE(fmt::raw_chunk_marker(255));
}

TEST(FormatTables, RecognitionMapsToFirstTagOfFamily) {
  // Going back from a type cannot tell tags of one family apart, so 11 gives 1 although tag 4
  // writes it too. A tag of -1 stands for a type that has to be refused.
  const std::pair<std::uint32_t, int> cases[] = {
      {3, 0},  {4, 0},  {7, 2},  {8, 2},  {9, 9},  {10, 9}, {11, 1}, {12, 1}, {13, 3},
      {14, 3}, {15, 5}, {16, 5}, {5, -1}, {6, -1}, {0, -1}, {1, -1}, {2, -1}, {17, -1}};
  for (auto [type, tag] : cases) {
    SCOPED_TRACE(type);
    auto got = fmt::recognised_tag(type);
    if (tag < 0) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got, tag);
    }
  }
  EXPECT_TRUE(fmt::is_inline_type(13));
  EXPECT_FALSE(fmt::is_inline_type(14));
  EXPECT_TRUE(fmt::is_fork_type(4));
  EXPECT_FALSE(fmt::is_fork_type(5));
}

TEST(FormatHeader, BytesAndRecognition) {
  auto h = fmt::encode_header(4, 0x0102030405060708ull);
  // Magic first, then the type in four bytes and the size in eight, both with the lowest byte
  // first.
  const std::uint8_t want[16] = {'f', 'p', 'm', 'c', 4, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(h.data(), want, 16));
  auto p = fmt::parse_header(h);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, 4u);
  EXPECT_EQ(p->uncompressed_size, 0x0102030405060708ull);
  EXPECT_EQ(fmt::recognise(h), 0);
  // Too short, wrong magic, unrecognised type.
  EXPECT_FALSE(fmt::parse_header(std::span(h).first(15)));
  auto bad = h;
  bad[0] = 'F';
  EXPECT_FALSE(fmt::recognise(bad));
  auto t5 = fmt::encode_header(5, 1);
  // Parsing accepts a type it does not know, as long as length and magic are right; recognise is
  // the step that turns it down.
  EXPECT_TRUE(fmt::parse_header(t5));
  EXPECT_FALSE(fmt::recognise(t5));
}

TEST(FormatInline, StoredLargestAttributeAndEncoded) {
  std::vector<std::uint8_t> data(fmt::kInlineStoredMaxFileSize, 0x41);
  auto a = fmt::build_stored_inline_attr(data);
  // The header takes 16 bytes, the marker one and the content 3785, which makes 3802, the most an
  // attribute may hold.
  EXPECT_EQ(a.size(), fmt::kInlineMaxAttrSize);
  EXPECT_EQ(a[4], 9);
  EXPECT_EQ(a[16], 0xCC);
  EXPECT_EQ(fmt::parse_header(a)->uncompressed_size, 3785u);
  const std::uint8_t payload[] = {1, 2, 3};
  auto e = fmt::build_inline_attr(6, 100, payload);
  ASSERT_TRUE(e);
  // 16 header bytes and 3 of payload. The payload goes in as given, with no marker put before it.
  EXPECT_EQ(e->size(), 19u);
  EXPECT_EQ((*e)[4], 7);
  EXPECT_EQ((*e)[18], 3);
}

TEST(FormatChunks, CountsAndLengths) {
  EXPECT_EQ(fmt::chunk_count(0), 0u);
  EXPECT_EQ(fmt::chunk_count(65536), 1u);
  EXPECT_EQ(fmt::chunk_count(65537), 2u);
  EXPECT_EQ(fmt::chunk_length(65537, 1), 1u);
  EXPECT_EQ(fmt::chunk_length(65537, 0), 65536u);
  // Ten chunks need eleven offsets of 4 bytes, the last one marking the end: 44.
  EXPECT_EQ(fmt::table_overhead(false, 10), 44u);
  // 256 bytes of outer header and padding, 4 for the length, 4 for the count, 8 per chunk and 50
  // for the map: 264 + 80 + 50 = 394.
  EXPECT_EQ(fmt::table_overhead(true, 10), 394u);
  EXPECT_EQ(fmt::worst_case_fork_length(false, 2), 12u + 2 * 65537);
  const std::uint8_t b[] = {9, 8};
  EXPECT_EQ(*fmt::raw_chunk(2, b), (std::vector<std::uint8_t>{0x06, 9, 8}));
  EXPECT_EQ(*fmt::raw_chunk(0, b), (std::vector<std::uint8_t>{0xFF, 9, 8}));
  EXPECT_EQ(*fmt::raw_chunk(9, b), (std::vector<std::uint8_t>{0xCC, 9, 8}));
}

TEST(FormatFork, OffsetTableOfTwoChunks) {
  const std::uint32_t a = 100, b = 7;
  std::vector<std::vector<std::uint8_t>> chunks{std::vector<std::uint8_t>(a, 1),
                                                std::vector<std::uint8_t>(b, 2)};
  auto fork = fmt::build_fork(false, chunks);
  ASSERT_TRUE(fork);
  ASSERT_EQ(fork->size(), 12 + a + b);
  // The first offset is also the size of the table, so the chunk count follows from it: 12 / 4 - 1
  // = 2.
  EXPECT_EQ(le32(*fork, 0), 12u);
  EXPECT_EQ(le32(*fork, 4), 12 + a);
  EXPECT_EQ(le32(*fork, 8), 12 + a + b);
  auto count = fmt::fork_claimed_count(false, *fork);
  ASSERT_EQ(count, 2u);
  auto entries = fmt::parse_fork_table(false, *fork, fork->size(), 2);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[1].offset, 12 + a);
  EXPECT_EQ((*entries)[1].length, b);
}

TEST(FormatFork, ZlibForkOfOneChunk) {
  const std::uint32_t L = 33;
  std::vector<std::vector<std::uint8_t>> chunks{std::vector<std::uint8_t>(L, 0x5A)};
  auto fork = fmt::build_fork(true, chunks);
  ASSERT_TRUE(fork);
  // M is where the map starts: 256 + 4 + 4 + 8 bytes come before the single chunk, so 272 + 33 =
  // 305, and the whole fork is 355 bytes.
  const std::uint32_t M = 272 + L;
  ASSERT_EQ(fork->size(), M + 50);
  EXPECT_EQ(be32(*fork, 0), 256u);
  EXPECT_EQ(be32(*fork, 4), M);
  EXPECT_EQ(be32(*fork, 8), M - 256);
  EXPECT_EQ(be32(*fork, 12), 50u);
  for (int i = 16; i < 256; ++i) ASSERT_EQ((*fork)[i], 0) << i;
  // This length leaves out its own four bytes: 4 for the count, 8 for the entry and 33 of data
  // make 45.
  EXPECT_EQ(be32(*fork, 256), M - 260);
  EXPECT_EQ(le32(*fork, 260), 1u);
  // Entry offsets count from byte 260, where the chunk count sits, so 12 means byte 272. The
  // parser hands back the absolute 272.
  EXPECT_EQ(le32(*fork, 264), 12u);
  EXPECT_EQ(le32(*fork, 268), L);
  EXPECT_EQ((*fork)[272], 0x5A);
  const std::uint8_t map[50] = {0, 0,    0,    0, 0,   0,   0,   0,   0, 0, 0, 0,    0,
                                0, 0,    0,    0, 0,   0,   0,   0,   0, 0, 0, 0,    0x1C,
                                0, 0x32, 0,    0, 'c', 'm', 'p', 'f', 0, 0, 0, 0x0A, 0,
                                1, 0xFF, 0xFF, 0, 0,   0,   0,   0,   0, 0, 0};
  EXPECT_EQ(0, std::memcmp(fork->data() + M, map, 50));
  auto entries = fmt::parse_fork_table(true, *fork, fork->size(), 1);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].offset, 272u);
  EXPECT_EQ((*entries)[0].length, L);
  EXPECT_EQ(fmt::fork_length(true, std::vector<std::uint32_t>{L}), M + 50);
}

TEST(FormatFork, RejectsBadTables) {
  std::vector<std::vector<std::uint8_t>> chunks{std::vector<std::uint8_t>(10, 1),
                                                std::vector<std::uint8_t>(10, 2)};
  auto fork = *fmt::build_fork(false, chunks);
  EXPECT_FALSE(fmt::parse_fork_table(false, fork, fork.size(), 3));      // count disagrees
  EXPECT_FALSE(fmt::parse_fork_table(false, fork, fork.size() - 1, 2));  // past the end
  auto dec = fork;
  // The offset was 22, stored lowest byte first, so changing this one byte makes it 11, below the
  // first offset of 12.
  dec[4] = 11;  // offset[1] below offset[0]
  EXPECT_FALSE(fmt::parse_fork_table(false, dec, dec.size(), 2));
  auto z = *fmt::build_fork(true, chunks);
  auto zbad = z;
  // The first entry's offset goes from 20 to 240, which points at byte 500 while the map starts at
  // 300.
  zbad[264] = 0xF0;  // entry beyond the map
  EXPECT_FALSE(fmt::parse_fork_table(true, zbad, zbad.size(), 2));
  zbad = z;
  zbad[2] = 0;  // data offset not 256
  EXPECT_FALSE(fmt::parse_fork_table(true, zbad, zbad.size(), 2));
  // The untouched fork parses, so the refusals above come from the single changed bytes.
  EXPECT_TRUE(fmt::parse_fork_table(true, z, z.size(), 2));
}

TEST(FormatFork, TooLargeFor32BitOffsets) {
  // 65537 chunks of 65537 bytes are 4295098369 bytes, past the 32-bit limit of 4294967295 even
  // before the table. Only lengths are passed, so no such data is allocated.
  std::vector<std::uint32_t> lengths(65537, 65537);  // about 4.3 GB of chunks
  EXPECT_FALSE(fmt::build_fork_table(false, lengths));
  EXPECT_FALSE(fmt::build_fork_table(true, lengths));
  EXPECT_FALSE(fmt::fork_length(false, lengths));
  // 65000 * 65536 plus a table of 260004 bytes is 4260100004, still below the limit.
  std::vector<std::uint32_t> fits(65000, 65536);
  EXPECT_TRUE(fmt::build_fork_table(false, fits));
}

}  // namespace
