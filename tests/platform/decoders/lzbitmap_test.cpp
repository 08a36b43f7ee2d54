/*
 * Tests decode_lzbitmap on streams assembled from descriptions of 8-byte rows. Stream turns rows
 * into a block's sections and at the same time works out the expected bytes with a plain
 * byte-by-byte model, so expect_decodes can compare the two. Build a stream with any number of
 * stored or compressed blocks and then call end(), since a stream without its end block is
 * incomplete. The output carries on across blocks and copies may reach into earlier ones, but the
 * copy period starts again at 8 in each compressed block. Bad input comes from surplus section
 * bytes, patched bytes of a known stream, cut streams and random changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decode_checks.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {
namespace lzbitmap_cases {

using Bytes = std::vector<std::uint8_t>;

// The size of dst is the room the decoder is given; the vector is not resized to the result.
std::optional<std::size_t> decode(const Bytes& src, Bytes& dst) {
  return decode_lzbitmap(std::span<const std::uint8_t>(src), std::span<std::uint8_t>(dst));
}

// Spaces may stand between byte pairs but not inside one, and a lone last character is ignored.
Bytes hex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Overwrites three bytes in place, low byte first, so b must already reach at + 3. Bits above the
// 24th are dropped.
void put24(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
  b[at + 2] = (v >> 16) & 0xFF;
}

// One row as a test describes it: which bytes are literals, the period it announces (n = 0
// keeps the current one) and whether its token goes through the trailer table.
struct Row {
  // Bit j, counted from the lowest, stands for byte j of the row: set is a literal, clear is a
  // copy from one period back. 0x0F is four literals and then four copies.
  std::uint8_t bitmap;
  // Also the number of bytes the period takes in the periods section: 0, 1 or 2.
  int n = 0;
  std::size_t period = 0;
  bool tabled = false;
};

// Which section of a block gets one byte too many (for malformed blocks).
enum class Extra { None, Literals, Periods, Bitmaps, Codes };

// Assembles LZBITMAP streams from row descriptions and keeps the bytes they decode to, computed
// one byte at a time.
struct Stream {
  // From an array rather than an initializer list, which g++ 12 warns about here by mistake.
  static constexpr std::uint8_t kMagic[] = {0x5A, 0x42, 0x4D, 0x09};
  Bytes s{std::begin(kMagic), std::end(kMagic)};
  // Never cleared between blocks, because a later block may copy from the output of an earlier
  // one.
  Bytes out;
  // Set when a copy had no source byte. The model then puts a 0 in its place, so out no longer
  // describes a valid decode.
  bool reaches_before_start = false;
  std::mt19937 rng{1};

  void stored(const Bytes& raw) {
    Bytes h(6);
    // A stored block's size is its raw size plus the 6-byte header: 5 raw bytes give the fields 11
    // and 5.
    put24(h, 0, raw.size() + 6);
    put24(h, 3, raw.size());
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), raw.begin(), raw.end());
    out.insert(out.end(), raw.begin(), raw.end());
  }

  // A compressed block of raw_size bytes; the literal bytes are random.
  void compressed(std::size_t raw_size, const std::vector<Row>& rows, Extra extra = Extra::None) {
    // The last row may be short, so round up: 513 bytes need 65 rows.
    EXPECT_EQ(rows.size(), (raw_size + 7) / 8);
    Bytes lits, periods, bitmaps;
    std::vector<int> codes;
    std::vector<std::pair<std::uint8_t, int>> table;
    std::size_t period = 8;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Row& w = rows[r];
      if (w.n == 1) periods.push_back(static_cast<std::uint8_t>(w.period));
      if (w.n == 2) {
        periods.push_back(w.period & 0xFF);
        periods.push_back(static_cast<std::uint8_t>(w.period >> 8));
      }
      if (w.n != 0) period = w.period;
      // A short last row ends at raw_size, and its remaining bitmap bits stand for nothing.
      for (std::size_t j = 0; j < 8 && 8 * r + j < raw_size; ++j) {
        if (w.bitmap >> j & 1) {
          lits.push_back(static_cast<std::uint8_t>(rng()));
          out.push_back(lits.back());
        } else if (out.size() < period) {
          reaches_before_start = true;
          out.push_back(0);
        } else {
          // Reading the growing output one byte at a time makes overlapping copies repeat bytes
          // this same row has just written.
          out.push_back(out[out.size() - period]);
        }
      }
      if (w.tabled) {
        std::size_t k = 0;
        while (k < table.size() && table[k] != std::make_pair(w.bitmap, w.n)) ++k;
        if (k == table.size()) table.emplace_back(w.bitmap, w.n);
        // Codes 0 to 2 are a row's n, with its bitmap in the bitmaps section. From 3 on they point
        // into the trailer table, whose entries hold bitmap and n together, in order of first use.
        codes.push_back(static_cast<int>(3 + k));
      } else {
        bitmaps.push_back(w.bitmap);
        codes.push_back(w.n);
      }
    }
    // A code is 4 bits and 15 is the repeat escape, which leaves 3 to 14 for the table.
    EXPECT_LE(table.size(), 12u);
    std::vector<int> nib;
    for (std::size_t i = 0; i < codes.size();) {
      std::size_t j = i;
      while (j < codes.size() && codes[j] == codes[i]) ++j;
      const std::size_t len = j - i;
      // Runs of up to three equal codes are written out. Longer ones become the code, 15 and the
      // length less 4, in nibbles that add up: 15 means more follow.
      if (len < 4) {
        for (std::size_t k = 0; k < len; ++k) nib.push_back(codes[i]);
      } else {
        nib.push_back(codes[i]);
        nib.push_back(15);
        for (std::size_t k = 0; k < (len - 4) / 15; ++k) nib.push_back(15);
        // Written even when it is 0, since a nibble below 15 ends the count. A run of 19 is code,
        // 15, 15, 0.
        nib.push_back(static_cast<int>((len - 4) % 15));
      }
      i = j;
    }
    Bytes code_bytes((nib.size() + 1) / 2);
    // The low nibble comes first; an odd count leaves the last high nibble 0.
    for (std::size_t k = 0; k < nib.size(); ++k) code_bytes[k / 2] |= nib[k] << (k % 2 ? 4 : 0);
    Bytes trailer(17);
    for (std::size_t k = 0; k < table.size(); ++k) {
      // Ten bits per entry, the bitmap and then n, packed with no gaps. Entry 1 takes bits 10 to
      // 19 and so lies across trailer bytes 1 and 2.
      const unsigned v = table[k].first | (table[k].second << 8);
      for (std::size_t bit = 0; bit < 10; ++bit) {
        const std::size_t b = 10 * k + bit;
        if (v >> bit & 1) trailer[b / 8] |= 1 << (b % 8);
      }
    }
    // The surplus goes in before the offsets are taken, so the header stays consistent and the
    // unused byte is the one thing wrong.
    if (extra == Extra::Literals) lits.push_back(0);
    if (extra == Extra::Periods) periods.push_back(9);
    if (extra == Extra::Bitmaps) bitmaps.push_back(0);
    if (extra == Extra::Codes) code_bytes.push_back(0);
    // Room for five 24-bit fields, filled in once the sections are placed: block size, raw size,
    // then the offsets of periods, bitmaps and codes. Literals need no offset, as they start right
    // after the header.
    Bytes blk(15);
    blk.insert(blk.end(), lits.begin(), lits.end());
    const std::size_t po = blk.size();
    blk.insert(blk.end(), periods.begin(), periods.end());
    const std::size_t bo = blk.size();
    blk.insert(blk.end(), bitmaps.begin(), bitmaps.end());
    const std::size_t co = blk.size();
    blk.insert(blk.end(), code_bytes.begin(), code_bytes.end());
    blk.insert(blk.end(), trailer.begin(), trailer.end());
    put24(blk, 0, blk.size());
    put24(blk, 3, raw_size);
    put24(blk, 6, po);
    put24(blk, 9, bo);
    put24(blk, 12, co);
    // A size of raw_size + 6 is what a stored block has, so a compressed one has to be smaller.
    EXPECT_LT(blk.size(), raw_size + 6) << "the test block must be a compressed one";
    s.insert(s.end(), blk.begin(), blk.end());
  }

  void end() {
    // The header of a stored block with no bytes, size 6 and raw size 0, which marks the end.
    const Bytes e = {6, 0, 0, 0, 0, 0};
    s.insert(s.end(), e.begin(), e.end());
  }
};

void expect_decodes(const Stream& z) {
  // Guards against a mistake in the test's own rows: after such a copy the model's output means
  // nothing.
  ASSERT_FALSE(z.reaches_before_start);
  decode_checks::expect_decodes(decode_lzbitmap, z.s, z.out, 40, 0xEE);
}

Bytes periodic(std::size_t n, std::size_t period, std::uint8_t seed) {
  Bytes b(n);
  // Values wrap at 256. periodic(5, 3, 9) is 9, 16, 23, 9, 16.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + (i % period) * 7);
  return b;
}

std::vector<Row> rows_of(std::size_t count, Row r) { return std::vector<Row>(count, r); }

const char* const kExample =
    "5A424D09 2A0000400000 170000170000170000 6162636465666768 343F"
    " 00FC03 0000000000000000000000000000 060000000000";

TEST(DecodeLzbitmap, WorkedExample) {
  const Bytes s = hex(kExample);
  ASSERT_EQ(s.size(), 52u);
  Bytes expect;
  // One row of literals, then seven rows copied at the starting period of 8.
  for (int i = 0; i < 8; ++i) {
    for (char c : std::string("abcdefgh")) expect.push_back(static_cast<std::uint8_t>(c));
  }
  Bytes dst(64);
  ASSERT_EQ(decode(s, dst), std::optional<std::size_t>(64));
  EXPECT_EQ(dst, expect);
  // The same rows through the test's own assembler (its table order follows first use).
  Stream z;
  std::vector<Row> rows = {{0xFF, 0, 0, true}};
  for (int i = 0; i < 7; ++i) rows.push_back({0x00, 0, 0, true});
  // The codes are 3 and seven times 4, in nibbles 3, 4, 15, 3. With the 15-byte header, 8
  // literals, 2 code bytes and the 17-byte trailer the block takes 42 bytes; magic and end block
  // bring the stream to 52, the size of kExample.
  z.compressed(64, rows);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzbitmap, EmptyAndStoredStreams) {
  Stream e;
  e.end();
  ASSERT_EQ(e.s.size(), 10u);
  Bytes none;
  // Success with 0 bytes, even into an empty buffer, is not the same as nullopt.
  EXPECT_EQ(decode(e.s, none), std::optional<std::size_t>(0));

  Stream z;  // stored blocks, the last short
  z.stored(periodic(32768, 251, 3));
  z.stored(periodic(5, 3, 9));
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzbitmap, PeriodFormsMixedBitmapsAndShortLastRow) {
  std::vector<Row> rows;
  for (int r = 0; r < 37; ++r) rows.push_back({0xFF, 0, 0, r % 2 == 0});  // bytes 0-295
  rows.push_back({0x0F, 1, 12});  // 4 literals, 4 copies at a 1-byte period
  for (int r = 38; r < 50; ++r) rows.push_back({0x00, 0, 0, true});
  // Row 50 starts at byte 400, so period 300 reads from byte 100, well inside the output.
  rows.push_back({0x00, 2, 300});  // a 2-byte period
  for (int r = 51; r < 62; ++r) rows.push_back({0x00, 0, 0, true});
  rows.push_back({0x10});                // one literal amid copies
  rows.push_back({0xA5, 1, 255, true});  // mixed, the largest 1-byte period
  rows.push_back({0xFE, 0, 0, true});    // short row of one copied byte
  Stream z;
  // 64 full rows and one byte: the last row uses bit 0 of 0xFE alone, which is clear and so a
  // copy.
  z.compressed(513, rows);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzbitmap, CodeRunsOfEveryLengthAndThePeriodResetPerBlock) {
  // The lengths sit around each change in the run encoding: 4 is the first with an escape, 18 the
  // last with one count nibble (14), 19 needs 15, 0 and 34 needs 15, 15, 0.
  for (std::size_t run : {1u, 2u, 3u, 4u, 5u, 18u, 19u, 20u, 33u, 34u, 35u, 200u}) {
    // A block whose copy rows (one tabled code) run at period 16 after 30 plain copy rows; then a
    // block whose first rows (code 0, through the bitmaps section) copy with the period 8 of a
    // fresh block, ending in a short row.
    std::vector<Row> rows = {{0xFF}, {0xFF, 1, 16}};
    for (int i = 0; i < 30; ++i) rows.push_back({0x00});
    for (std::size_t i = 0; i < run; ++i) rows.push_back({0x00, 0, 0, true});
    std::vector<Row> rows2 = rows_of(run + 32, Row{0x00});
    for (std::size_t i = run; i < run + 31; ++i) rows2[i] = {0x00, 0, 0, true};
    rows2[run + 31] = {0x00, 1, 16};
    Stream z;
    z.compressed(8 * rows.size(), rows);
    z.compressed(8 * rows2.size() - 3, rows2);
    z.end();
    SCOPED_TRACE(testing::Message() << "run " << run);
    expect_decodes(z);
  }
}

TEST(DecodeLzbitmap, RandomRowStreamsDecode) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    Stream z;
    const int blocks = 1 + static_cast<int>(rng() % 3);
    for (int b = 0; b < blocks; ++b) {
      const std::size_t raw_size = 15 + rng() % (32768 - 15);
      std::vector<Row> rows;
      std::size_t period = 8;
      std::map<std::pair<int, int>, int> table;
      for (std::size_t r = 0; r * 8 < raw_size; ++r) {
        Row w{static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : (rng() % 2 ? 0 : 0xFF))};
        if (rng() % 8 == 0) {
          // Periods from 8 to 707, so both the 1-byte and the 2-byte form turn up.
          w.period = 8 + rng() % 700;
          w.n = w.period < 256 ? 1 : 2;
          period = w.period;
        }
        // z.out still lacks this block's rows, so the row's start is its size plus 8 * r. Until a
        // period and one more row lie behind it the row is made all literals, which keeps
        // reaches_before_start false.
        if (z.out.size() + 8 * r < period + 8) w.bitmap = 0xFF;  // nothing to copy from yet
        const auto key = std::make_pair(int(w.bitmap), w.n);
        // Once twelve pairs are in the table a new one has to go untabled, but known pairs can
        // still use their codes.
        w.tabled = rng() % 3 != 0 && (table.count(key) || table.size() < 12);
        if (w.tabled) table[key] = 1;
        rows.push_back(w);
      }
      z.compressed(raw_size, rows);
    }
    z.end();
    expect_decodes(z);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(DecodeLzbitmap, MalformedStreamsAreRejected) {
  const Bytes good = hex(kExample);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // Positions count from the start of the stream, with the block after 4 magic bytes: block size
  // at 4, raw size at 7, section offsets at 10, 13 and 16. Putting 0x10 at 7 makes the raw size
  // 16, and the 42-byte block is then larger than the 22 bytes of a stored one.
  const Case cases[] = {
      {"magic", 3, 0x0A},
      {"block size beyond the stream", 4, 0xFF},
      {"block larger than a stored one", 7, 0x10},
      {"raw above 32768", 9, 0x01},
      {"periods offset inside the header", 10, 0x0E},
      {"bitmaps before periods", 13, 0x16},
      {"codes beyond the trailer", 16, 0x30},
      {"escape without a code", 27, 0x3F},
      {"first row copies from before the stream", 27, 0x33},
      {"run past the last row", 28, 0x4F},
      {"codes run out", 28, 0x2F},
      {"trailer token with n = 3", 30, 0xFF},
      {"end block with a size", 46, 0x07},
  };
  for (const Case& c : cases) {
    Bytes s = good;
    s[c.at] = c.value;
    // Far more room than the example's 64 bytes, so a lack of space is not what stops the decoder.
    Bytes dst(1024);
    EXPECT_EQ(decode(s, dst), std::nullopt) << c.what;
  }
  Bytes s = good;  // nothing may follow the end block
  s.push_back(0);
  Bytes dst(64);
  EXPECT_EQ(decode(s, dst), std::nullopt);
}

TEST(DecodeLzbitmap, SectionsMustBeUsedUpExactly) {
  std::vector<Row> rows = rows_of(16, Row{0x00, 0, 0, false});
  rows[0] = {0xFF};
  rows[1] = {0x0F, 1, 8};
  // None is the control: the same rows must decode when no section has a byte left over.
  for (Extra e : {Extra::None, Extra::Literals, Extra::Periods, Extra::Bitmaps, Extra::Codes}) {
    Stream z;
    z.compressed(128, rows, e);
    z.end();
    Bytes dst(128);
    if (e == Extra::None) {
      expect_decodes(z);
    } else {
      EXPECT_EQ(decode(z.s, dst), std::nullopt) << int(e);
    }
  }
}

TEST(DecodeLzbitmap, CopiesReachingBeforeTheStreamOrWithShortPeriodsAreRejected) {
  struct Case {
    const char* what;
    Row second;
    bool ok;
  };
  // Row 1 starts at byte 8, so at period 9 its byte j copies from j - 1. For j = 0 that lies
  // before the output, unless the byte is a literal.
  const Case cases[] = {
      {"period 8 reaches the first byte", {0x00, 1, 8}, true},
      {"period 9, all literals", {0xFF, 1, 9}, true},
      {"period 9, copying only bytes that exist", {0x01, 1, 9}, false},
      {"period 9 reaches before the start", {0x00, 1, 9}, false},
      {"period 7", {0xF0, 1, 7}, false},
      {"period 1", {0xFE, 1, 1}, false},
      {"period 0", {0xFF, 1, 0}, false},
  };
  for (const Case& c : cases) {
    Stream z;
    std::vector<Row> rows = rows_of(16, Row{0x00});
    rows[0] = {0xFF};
    rows[1] = c.second;
    // Return to period 8 for the rows that follow. Otherwise they would copy at the period under
    // test, and with 0 the model would read past the end of its output.
    rows[2] = {0x00, 1, 8};
    z.compressed(128, rows);
    z.end();
    Bytes dst(64);
    if (c.ok) {
      expect_decodes(z);
    } else {
      EXPECT_EQ(decode(z.s, dst), std::nullopt) << c.what;
    }
  }
}

TEST(DecodeLzbitmap, PrefixesAndSmallOutputsAreRejected) {
  Stream z;
  z.stored(periodic(20, 20, 0));
  std::vector<Row> rows = rows_of(25, Row{0x00, 0, 0, true});  // copies into the stored block
  // Row 3 starts at byte 20 + 24 = 44 of the output, so its period of 40 reaches back to byte 4,
  // inside the stored block.
  rows[3] = {0x3C, 1, 40};
  z.compressed(197, rows);
  z.end();
  expect_decodes(z);
  decode_checks::expect_prefixes_rejected(decode_lzbitmap, z.s, z.out.size() + 64);
  decode_checks::expect_small_outputs_rejected(decode_lzbitmap, z.s, z.out.size());
}

TEST(DecodeLzbitmap, RandomBytesNeverCrash) {
  std::mt19937 rng(3);
  const Bytes good = hex(kExample);
  Bytes dst(4096);
  for (int round = 0; round < 5000; ++round) {
    Bytes s = good;
    // The magic is left alone so that the changes reach the block parsing instead of failing at
    // the first check.
    for (int k = 0; k < 1 + round % 4; ++k) s[4 + rng() % (s.size() - 4)] = rng();
    if (round % 3 == 0) s.resize(4 + rng() % (s.size() - 4));
    auto r = decode(s, dst);
    // Some changes, such as another literal value, still leave a valid stream. Success is
    // therefore allowed and just the reported size is checked.
    if (r) {
      EXPECT_LE(*r, dst.size());
    }
  }
}

}  // namespace lzbitmap_cases
}  // namespace
}  // namespace vortle::platform
