// Byte-exact streams: the worked example, empty and short inputs, stored blocks, block cutting,
// the code-nibble run coding, the top-token choice and the trailer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_data.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/libzbitmap/zbm_commit.h"
#include "vemra-lz/libzbitmap/zbm_state.h"

namespace {

// Encodes in one call with the encoder's own scratch arguments left null and 0. A capacity of all
// ones means the full encode bound. When the encoder returns 0, the result is an empty vector,
// which is how the capacity tests recognise a failure.
std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& in, int level,
                                 std::uint64_t capacity = ~0ull) {
  vemralzbitmap_params p;
  vemralzbitmap_params_for_level(level, &p);
  if (capacity == ~0ull) capacity = vemralzbitmap_encode_bound(in.size());
  // The extra byte keeps the vector from being empty at capacity 0; the encoder is still told the
  // smaller capacity.
  std::vector<std::uint8_t> out(capacity + 1);
  const std::uint64_t n = vemralzbitmap_encode_buffer_advanced(out.data(), capacity, in.data(),
                                                               in.size(), nullptr, 0, &p);
  out.resize(n);
  return out;
}

// Reads a little-endian 24-bit value, the form of both block header fields: 6, 0, 0 gives 6.
std::uint32_t u24(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

// The two header fields in stream order: size counts the whole block with its six header bytes,
// raw counts the input bytes it stands for.
struct Block {
  std::uint32_t size, raw;
};

// The block headers of a stream, walked by their sizes.
std::vector<Block> blocks_of(const std::vector<std::uint8_t>& stream) {
  std::vector<Block> blocks;
  // The first block follows the four magic bytes.
  std::size_t at = 4;
  while (at + 6 <= stream.size()) {
    const Block b{u24(&stream[at]), u24(&stream[at + 3])};
    blocks.push_back(b);
    // A size of 0 would never advance the walk. The end block has size 6 and raw 0, so it is
    // listed like the others and the walk then runs out of bytes.
    if (b.size == 0) break;
    at += b.size;
  }
  return blocks;
}

// Eight copies of one eight-byte string make 64 input bytes, so everything after the first copy
// can be expressed as repeats. The comparison covers the whole stream, so a change in any section
// shows.
TEST(LzbitmapFormat, WorkedExampleIsExact) {
  std::vector<std::uint8_t> in;
  for (int k = 0; k < 8; ++k) {
    for (char ch : std::string("abcdefgh")) in.push_back(static_cast<std::uint8_t>(ch));
  }
  const std::vector<std::uint8_t> expected = {
      0x5A, 0x42, 0x4D, 0x09, 0x2A, 0x00, 0x00, 0x40, 0x00, 0x00, 0x17, 0x00, 0x00,
      0x17, 0x00, 0x00, 0x17, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
      0x68, 0x34, 0x3F, 0x00, 0xFC, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encode(in, 0), expected);
}

TEST(LzbitmapFormat, EmptyInputIsMagicAndEndBlock) {
  const std::vector<std::uint8_t> expected = {0x5A, 0x42, 0x4D, 0x09, 6, 0, 0, 0, 0, 0};
  // Ten bytes are just enough: four of magic and six of end block. Nine cuts the end block short
  // and three cuts the magic short; both give no output at all.
  EXPECT_EQ(encode({}, 0, 10), expected);
  EXPECT_TRUE(encode({}, 0, 9).empty());
  EXPECT_TRUE(encode({}, 0, 3).empty());
}

TEST(LzbitmapFormat, ShortInputsAreStored) {
  for (const std::size_t n : {1u, 8u, 14u}) {
    const std::vector<std::uint8_t> in(n, 0x41);
    for (int level : {-2, 0, 3, 6}) {
      const auto out = encode(in, level);
      // Magic, header, payload, end block: for 14 bytes, 4 + 6 + 14 + 6 = 30. The payload
      // therefore starts at offset 10.
      ASSERT_EQ(out.size(), 4 + 6 + n + 6) << n;
      EXPECT_EQ(u24(&out[4]), n + 6);
      EXPECT_EQ(u24(&out[7]), n);
      EXPECT_EQ(0, std::memcmp(&out[10], in.data(), n));
    }
  }
  // From 15 bytes on the block is parsed; this small one still does not pay for its sections.
  const auto out = encode(std::vector<std::uint8_t>(15, 0), 0);
  EXPECT_EQ(u24(&out[4]), 15u + 6);
  const auto zeros = encode(std::vector<std::uint8_t>(200, 0), 0);
  // Below 206 means the block was really compressed, since that is the size of its stored form.
  EXPECT_LT(u24(&zeros[4]), 200u + 6);
}

TEST(LzbitmapFormat, IncompressibleBlocksAreStoredExactly) {
  const auto in = random_bytes(40000, 11);
  for (int level : {-2, 0, 6}) {
    const auto out = encode(in, level);
    const auto blocks = blocks_of(out);
    // 40000 bytes split into 32768 and the remaining 7232, and the end block counts as the third.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].raw, 32768u);
    EXPECT_EQ(blocks[0].size, 32768u + 6);
    EXPECT_EQ(blocks[1].raw, 7232u);
    EXPECT_EQ(blocks[1].size, 7232u + 6);
    EXPECT_EQ(blocks[2].raw, 0u);
    EXPECT_EQ(blocks[2].size, 6u);
    EXPECT_EQ(out.size(), 4 + (32768 + 6) + (7232 + 6) + 6u);
    EXPECT_EQ(0, std::memcmp(&out[10], in.data(), 32768));
  }
}

TEST(LzbitmapFormat, CompressibleBlocksAreCutAt32768) {
  const auto in = mixed_bytes(40000, 5);
  const auto out = encode(in, 0);
  const auto blocks = blocks_of(out);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].raw, 32768u);
  // At most 5 over the raw size is one byte less than the stored form, so this block must have
  // been compressed.
  EXPECT_LE(blocks[0].size, 32768u + 5);
  EXPECT_EQ(blocks[1].raw, 7232u);
  EXPECT_EQ(blocks[2].size, 6u);
  EXPECT_EQ(out.size(), 4 + blocks[0].size + blocks[1].size + 6);
}

TEST(LzbitmapFormat, OutputCapacityFailures) {
  const auto in = mixed_bytes(1000, 2);
  const auto full = encode(in, 0);
  ASSERT_FALSE(full.empty());
  // Every block needs room for its stored form, even when it compresses.
  EXPECT_TRUE(encode(in, 0, 4 + 1000 + 5).empty());
  // With 1016 bytes the stored form and the end block both fit, and the stream must equal the one
  // made with the full bound: a tight capacity may not alter the output.
  EXPECT_EQ(encode(in, 0, 4 + 1000 + 6 + 6), full);
  const auto noise = random_bytes(1000, 3);
  EXPECT_EQ(encode(noise, 0, 4 + 1006 + 6).size(), 4 + 1006 + 6u);
  EXPECT_TRUE(encode(noise, 0, 4 + 1006 + 5).empty());  // no room for the end block
}

// A state in a heap scratch area, for driving the commit writers directly.
struct CommitFixture : ::testing::Test {
  // Declared before s because members are initialised in order and s points into this area. The
  // area starts zeroed and is freed with the fixture.
  std::unique_ptr<std::uint8_t[]> area{new std::uint8_t[kZbmStateBytes]()};
  zbm_state* s = reinterpret_cast<zbm_state*>(area.get());
  std::uint8_t out[64] = {};
  // Runs the code writer over the given row codes and returns what it wrote, from out up to the
  // advanced dst. Results must fit the 64 bytes of out.
  std::vector<std::uint8_t> codes_for(const std::vector<std::uint8_t>& codes) {
    s->row_count = static_cast<std::int32_t>(codes.size());
    std::memcpy(s->row_codes, codes.data(), codes.size());
    s->dst = out;
    s->dst_limit = out + sizeof out;
    s->block_size = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(zbm_write_codes(s), 0);
    return std::vector<std::uint8_t>(out, s->dst);
  }
};

// Nibbles fill each byte from the low half, and an odd last one is padded with 0. Up to three
// equal codes are written out; a longer run is the code, the escape 15, then the run less 4 as a
// chain of 15s closed by a nibble below 15. The closing nibble is written even when it is 0, as
// for 19 and 34, since it ends the chain.
TEST_F(CommitFixture, CodeRunsUseTheEscapeAndCountNibbles) {
  struct Case {
    std::uint32_t run;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {1, {0x05}},
      {2, {0x55}},
      {3, {0x55, 0x05}},
      {4, {0xF5, 0x00}},         // 5, 15, 0
      {7, {0xF5, 0x03}},         // 5, 15, 3
      {18, {0xF5, 0x0E}},        // 5, 15, 14
      {19, {0xF5, 0x0F}},        // 5, 15, 15, 0
      {34, {0xF5, 0xFF, 0x00}},  // 5, 15, 15, 15, 0
      {35, {0xF5, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codes_for(std::vector<std::uint8_t>(c.run, 5)), c.bytes) << c.run;
  }
  // Runs follow each other nibble by nibble.
  std::vector<std::uint8_t> mixed(5, 3);
  // Five 3s become 3, 15, 1 and the two 7s stay plain, so the second run begins in the high half
  // of a byte.
  mixed.push_back(7);
  mixed.push_back(7);
  EXPECT_EQ(codes_for(mixed), (std::vector<std::uint8_t>{0xF3, 0x71, 0x07}));
  // Too little room answers the stored-block code.
  s->row_count = 3;
  // Three codes need two bytes and only one is offered.
  s->dst = out;
  s->dst_limit = out + 1;
  EXPECT_EQ(zbm_write_codes(s), kZbmStore);
}

// Whole blocks of codes, where runs start and end at every place relative to the writer's
// 32-code steps, against the run-by-run rule.
TEST_F(CommitFixture, LongCodeSequencesFollowTheRunRule) {
  // A plain reference writer: it finds each maximal run and applies the rule directly, one nibble
  // at a time.
  const auto by_runs = [](const std::vector<std::uint8_t>& codes) {
    std::vector<std::uint8_t> nibbles;
    for (std::size_t i = 0; i < codes.size();) {
      std::size_t j = i + 1;
      while (j < codes.size() && codes[j] == codes[i]) ++j;
      const std::size_t len = j - i;
      if (len <= 3) {
        nibbles.insert(nibbles.end(), len, codes[i]);
      } else {
        nibbles.push_back(codes[i]);
        nibbles.push_back(15);
        // For a run of 19 this adds (19 - 4) / 15 = 1 further 15, and the closing nibble is 0.
        nibbles.insert(nibbles.end(), (len - 4) / 15, 15);
        nibbles.push_back(static_cast<std::uint8_t>((len - 4) % 15));
      }
      i = j;
    }
    std::vector<std::uint8_t> bytes((nibbles.size() + 1) / 2);
    for (std::size_t k = 0; k < nibbles.size(); ++k)
      bytes[k / 2] |= static_cast<std::uint8_t>(nibbles[k] << (k % 2 * 4));
    return bytes;
  };
  // A fixed nonzero seed makes each run of the test use the same sequences; xorshift would stay at
  // 0 forever if started there.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Run coding never takes more nibbles than there are codes, so half a byte per row is enough,
  // with 16 bytes to spare.
  std::vector<std::uint8_t> big(kZbmRowsMax / 2 + 16);
  for (int round = 0; round < 200; ++round) {
    // Mostly short runs, some long ones; the rarer the long runs, the longer the stretches
    // that can be written 32 codes at a time.
    std::vector<std::uint8_t> codes;
    const std::size_t rows = 1 + next() % kZbmRowsMax;
    const std::uint64_t long_every = 2 + round % 40;
    while (codes.size() < rows) {
      const std::size_t len = next() % long_every == 0 ? 4 + next() % 40 : 1 + next() % 3;
      // Codes stay within 0 to 14, as 15 is the escape. Neighbouring runs may draw the same code
      // and merge, which is harmless because the reference measures runs from the finished
      // sequence.
      const auto code = static_cast<std::uint8_t>(next() % 15);
      codes.insert(codes.end(), std::min(len, rows - codes.size()), code);
    }
    s->row_count = static_cast<std::int32_t>(codes.size());
    std::memcpy(s->row_codes, codes.data(), codes.size());
    s->dst = big.data();
    s->dst_limit = big.data() + big.size();
    s->block_size = 0;
    ASSERT_EQ(zbm_write_codes(s), 0);
    ASSERT_EQ(std::vector<std::uint8_t>(big.data(), s->dst), by_runs(codes)) << "round " << round;
  }
}

// A token is a bitmap byte times 4 plus two low bits, and code_map is indexed by that byte plus
// 256 times the low bits. Twelve tokens can be chosen, and they get codes 3 to 14 by falling
// count, then rising index.
TEST_F(CommitFixture, TopTokensBreakTiesByIndexAndFillTheTrailer) {
  std::memset(s->token_counts, 0, sizeof s->token_counts);
  // Eleven tokens counted 4, tokens 5 and 9 counted 3.
  for (std::uint32_t t = 100; t < 111; ++t) s->token_counts[t] = 4;
  s->token_counts[5] = 3;
  s->token_counts[9] = 3;
  // Selection must come first: the code map is built from its choice.
  zbm_select_top_tokens(s);
  zbm_build_code_map(s);
  // The eleven tokens counted 4 take codes 3 to 13, leaving one place. Tokens 5 and 9 tie for it
  // and the lower index wins, so 5 gets code 14 while 9 falls back to its low two bits, 1.
  EXPECT_EQ(s->code_map[(5 >> 2) + 256 * (5 & 3)], 14);
  EXPECT_EQ(s->code_map[(9 >> 2) + 256 * (9 & 3)], 9 & 3);
  EXPECT_EQ(s->token_counts[9], 3);  // still needs its bitmap byte
  // Selection clears the count of a chosen token, so a count left above zero marks one outside the
  // top twelve.
  EXPECT_EQ(s->token_counts[5], 0);
  for (std::uint32_t t = 100; t < 111; ++t) {
    EXPECT_EQ(s->code_map[(t >> 2) + 256 * (t & 3)], 3 + (t - 100));
  }

  // Fewer than twelve tokens: the entries after the last one are zero.
  std::memset(s->token_counts, 0, sizeof s->token_counts);
  // Byte 0x12 with low bits 1 becomes entry 0x112, first because of its higher count; byte 0xFF
  // with low bits 2 becomes 0x2FF.
  s->token_counts[0x12 * 4 + 1] = 9;
  s->token_counts[0xFF * 4 + 2] = 2;
  zbm_select_top_tokens(s);
  s->dst = out;
  s->dst_limit = out + sizeof out;
  s->block_size = 0;
  ASSERT_EQ(zbm_write_trailer(s), 0);
  ASSERT_EQ(s->dst - out, 17);
  // Entry 0 = 0x112, entry 1 = 0x2FF, at bits 0-9 and 10-19.
  const std::uint8_t expected[17] = {0x12, 0xFD, 0x0B};
  // 0x112 plus 0x2FF shifted left by 10 is 0xBFD12, which in little-endian order is 12 FD 0B. The
  // other fourteen expected bytes are zero.
  EXPECT_EQ(0, std::memcmp(out, expected, 17));
}

}  // namespace
