// Byte-exact streams of the LZVN encoder: empty and short inputs, runs of one
// value, known match layouts, and the literal-only replacement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "lzvn_test_util.h"
#include "vemra-lz/lzvn/lzvn.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

using namespace lzvn_test;

namespace {

// The literal-only stream of src, written by hand.
Bytes literal_stream(const Bytes& src) {
  Bytes out;
  size_t i = 0;
  size_t left = src.size();
  while (left >= 16) {
    const size_t r = left < 271 ? left : 271;
    out.push_back(0xE0);
    out.push_back(static_cast<uint8_t>(r - 16));
    out.insert(out.end(), src.begin() + i, src.begin() + i + r);
    i += r;
    left -= r;
  }
  if (left > 0) {
    out.push_back(static_cast<uint8_t>(0xE0 | left));
    out.insert(out.end(), src.begin() + i, src.end());
  }
  return concat({out, end_marker()});
}

TEST(LzvnExact, EmptyInput) {
  const Bytes empty;
  for (int level = -5; level <= 10; ++level) {
    EXPECT_EQ(encode_at(level, empty), end_marker()) << level;
    EXPECT_EQ(encode_at(level, empty, 9), end_marker()) << level;
  }
  // At a capacity of exactly 8 the hash strategy still writes the end marker;
  // the fast strategy and the literal-only form ask for one byte more.
  for (int level = -2; level <= 7; ++level) EXPECT_EQ(encode_at(level, empty, 8), end_marker());
  for (int level = -5; level <= -3; ++level) EXPECT_FALSE(encode_at(level, empty, 8).has_value());
  uint8_t dst[8];
  const uint8_t src[1] = {0};
  EXPECT_EQ(vemralzvn_encode_literals(dst, 8, src, 0), 0u);
  EXPECT_EQ(vemralzvn_encode_literals(dst, 7, src, 0), 0u);
}

TEST(LzvnExact, ShortInputsAreLiteralsOnly) {
  // Hash levels never scan below 8 bytes, fast levels never search below 18.
  for (int level : {-5, -4, -3, -2, 0, 4, 7}) {
    const size_t limit = level <= -3 ? 17 : 7;
    for (size_t n = 1; n <= limit; ++n) {
      const Bytes src(n, 0x41);  // a run would be matched if searched
      Bytes want;
      if (n < 16) {
        want.push_back(static_cast<uint8_t>(0xE0 | n));
      } else {
        want = {0xE0, static_cast<uint8_t>(n - 16)};
      }
      want.insert(want.end(), src.begin(), src.end());
      EXPECT_EQ(encode_at(level, src), concat({want, end_marker()})) << level << " " << n;
    }
  }
  const Bytes five = {1, 2, 3, 4, 5};
  EXPECT_EQ(encode_at(0, five), (Bytes{0xE5, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(LzvnExact, HundredBytesOfOneValue) {
  const uint8_t v = 0x5A;
  const Bytes src(100, v);
  // Hash: a match at distance 1, then one at the previous distance that beats
  // the pending shorter one, then three trailing literals.
  EXPECT_EQ(encode_at(0, src), (Bytes{0x68, 0x01, v, 0xF0, 0x3B, 0xFA, 0xF3, 0xE3, v, v, v, 0x06, 0,
                                      0, 0, 0, 0, 0, 0}));
  // Fast: one match against the cleared entry 0, stopping 8 bytes before the end.
  EXPECT_EQ(encode_at(-4, src), (Bytes{0x68, 0x01, v, 0xF0, 0x43, 0xE8, v, v, v, v, v,
                                       v,    v,    v, 0x06, 0,    0,    0, 0, 0, 0, 0}));
}

TEST(LzvnExact, LookAheadNeedsTwoMoreBytes) {
  // Level -3 looks one position ahead. At 40 a 4-byte match (distance 8)
  // is found; at 41 the input repeats its first m1 bytes, matched against the
  // cleared table entry 0. The later start wins only when it is at least 2
  // bytes longer.
  for (size_t m1 : {5, 6, 12}) {
    Bytes b = random_bytes(80, 5);
    b[32] = 0xEE;
    b[33] = b[0];
    b[34] = b[1];
    b[35] = b[2];
    b[36] = static_cast<uint8_t>(b[3] ^ 0x55);
    b[40] = 0xEE;
    for (size_t i = 0; i < m1; ++i) b[41 + i] = b[i];
    b[41 + m1] = static_cast<uint8_t>(b[m1] ^ 0x33);
    Bytes want;
    if (m1 == 5) {
      want = concat({Bytes{0xE0, 40 - 16}, Bytes(b.begin(), b.begin() + 40), Bytes{0x08, 0x08},
                     Bytes{0xE0, 36 - 16}, Bytes(b.begin() + 44, b.end())});
    } else {
      const size_t x = std::min<size_t>(m1, 10);
      Bytes match = {static_cast<uint8_t>((x - 3) << 3), 41};
      if (m1 > 10) match.push_back(static_cast<uint8_t>(0xF0 | (m1 - 10)));
      const size_t tail = 80 - 41 - m1;
      want = concat({Bytes{0xE0, 41 - 16}, Bytes(b.begin(), b.begin() + 41), match,
                     Bytes{0xE0, static_cast<uint8_t>(tail - 16)},
                     Bytes(b.begin() + 41 + m1, b.end())});
    }
    EXPECT_EQ(encode_at(-3, b), concat({want, end_marker()})) << m1;
  }
  // A run of one value: the match at position 1 is not beaten one ahead.
  const Bytes run(100, 0x21);
  EXPECT_EQ(encode_at(-3, run), encode_at(-4, run));
}

TEST(LzvnExact, MatchCutBeforeTheEnd) {
  Bytes head(40);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7 + 3);
  const Bytes lit_run = concat({Bytes{0xE0, 0x18}, head});
  {
    // The copy of 17 bytes gives a 16-byte match ending one byte early.
    const Bytes src = concat({head, Bytes(head.begin(), head.begin() + 17)});
    const Bytes want = concat({lit_run, Bytes{0x38, 0x28, 0xF6, 0xE1, head[16]}, end_marker()});
    EXPECT_EQ(encode_at(0, src), want);
  }
  {
    // With 21 copied bytes the first candidate is cut to 5 bytes; the next
    // position extends back to a 17-byte match that replaces it.
    const Bytes src = concat({head, Bytes(head.begin(), head.begin() + 21)});
    const Bytes want =
        concat({lit_run, Bytes{0x38, 0x28, 0xF7, 0xE4, head[17], head[18], head[19], head[20]},
                end_marker()});
    EXPECT_EQ(encode_at(0, src), want);
  }
}

TEST(LzvnExact, IncompressibleFullChunk) {
  const Bytes src = random_bytes(65536, 42);
  const Bytes lit = literal_stream(src);
  ASSERT_EQ(lit.size(), 66028u);
  EXPECT_EQ(vemralzvn_literal_size(65536), 66020u);
  for (int level : {-5, -4, -3, -2, 0, 4, 7, 8}) {
    EXPECT_EQ(encode_at(level, src), lit) << level;
    EXPECT_EQ(encode_at(level, src, 66037), lit) << level;
    EXPECT_FALSE(encode_at(level, src, 66036).has_value()) << level;
  }
}

TEST(LzvnExact, LiteralOnlyCapacityNeed) {
  // The last run needs room above its length plus 10 before the reserved 8.
  for (size_t n : {1, 15, 16, 270, 271, 272, 286, 287, 1000}) {
    const Bytes src = random_bytes(n, static_cast<uint32_t>(n));
    const uint64_t need = vemralzvn_literal_capacity(n);
    const uint64_t r = n % 271;
    EXPECT_EQ(need, vemralzvn_literal_size(n) + (r >= 1 && r <= 15 ? 18 : 17)) << n;
    Bytes dst(need);
    EXPECT_EQ(vemralzvn_encode_literals(dst.data(), need, src.data(), n),
              vemralzvn_literal_size(n) + 8)
        << n;
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + vemralzvn_literal_size(n) + 8), literal_stream(src))
        << n;
    EXPECT_EQ(vemralzvn_encode_literals(dst.data(), need - 1, src.data(), n), 0u) << n;
  }
  uint8_t dst[16];
  EXPECT_EQ(vemralzvn_encode_literals(dst, 16, nullptr, 1), 0u);
  EXPECT_EQ(vemralzvn_encode_literals(nullptr, 16, dst, 1), 0u);
}

// An input without any repeated three-byte sequence except one planted copy of
// 3 bytes at distance 2000: the hash strategy then writes exactly one match
// that gains nothing. The match starts after `before` literals and is followed
// by `after` literals.
Bytes planted_input(size_t before, size_t after) {
  const size_t n = before + 3 + after;
  for (uint32_t seed = 1;; ++seed) {
    Bytes b = random_bytes(n, seed);
    const size_t at = before;
    const size_t from = at - 2000;
    for (size_t i = 0; i < 3; ++i) b[at + i] = b[from + i];
    if (b[at - 1] == b[from - 1] || b[at + 3] == b[from + 3]) continue;
    std::vector<bool> seen(1u << 24);
    int repeats = 0;
    for (size_t i = 0; i + 3 <= n; ++i) {
      const uint32_t w = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
      if (seen[w]) ++repeats;
      seen[w] = true;
    }
    if (repeats == 1) return b;
  }
}

TEST(LzvnExact, LiteralOnlyReplacementThreshold) {
  // Exactly 8 bytes above the literal size: the strategy's stream stays.
  const Bytes keep = planted_input(271 * 8, 271 * 2 + 20);
  const uint64_t lit_keep = vemralzvn_literal_size(keep.size()) + 8;
  const auto a = encode_at(0, keep);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), lit_keep);
  EXPECT_NE(*a, literal_stream(keep));
  EXPECT_EQ(decode(*a, keep.size()), keep);

  // One byte more and the literal-only form replaces it.
  const Bytes replace = planted_input(271 * 8 + 4, 271 * 2 + 20);
  const auto b = encode_at(0, replace);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, literal_stream(replace));
}

TEST(LzvnExact, LiteralOnlyThatDoesNotFitKeepsTheResult) {
  // At an optimal level the hash comparison run may fit dst_capacity where the
  // literal-only form (shorter, but needing more room) does not. Its stream
  // must come back intact rather than overwritten by a partial literal run.
  const Bytes src = planted_input(271 * 8 + 16, 271 * 2 + 20);
  // The comparison run's own stream: hash strategy at 2^16 buckets of 4 ways.
  std::vector<uint64_t> tables(vemralzvn_hash_tables_size(16, 4) / 8);
  Bytes raw(vemralzvn_encode_bound(src.size()));
  const uint64_t raw_size = vemralzvn_hash_encode_in(raw.data(), raw.size(), src.data(), src.size(),
                                                     16, 4, tables.data());
  ASSERT_GT(raw_size, 0u);
  raw.resize(raw_size);
  const std::optional<Bytes> hash = raw;
  const uint64_t lit = vemralzvn_literal_size(src.size()) + 8;
  ASSERT_EQ(hash->size(), lit + 2);
  ASSERT_LT(hash->size(), vemralzvn_literal_capacity(src.size()));
  for (int level : {8, 9, 10}) {
    const auto enc = encode_at(level, src, hash->size());
    ASSERT_TRUE(enc.has_value()) << level;
    EXPECT_LE(enc->size(), hash->size()) << level;
    EXPECT_EQ(decode(*enc, src.size()), src) << level;
  }
}

}  // namespace
