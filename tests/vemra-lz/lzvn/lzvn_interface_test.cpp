// Level table, capabilities, sizes and parameter validation of the LZVN encoder.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "lzvn_test_util.h"
#include "vemra-lz/lzvn/lzvn.h"

using namespace lzvn_test;

namespace {

// Each test starts from the parameter record of a level, changes single fields where needed, and
// hands it to the sizing or encoding entry points. Two policies are held apart: choosing a level
// and computing the scratch size pull out-of-range values back to the nearest limit, while
// encoding answers 0 for the same kind of value. A scratch size computed from a bad record
// therefore does not mean that the record can be encoded. The encoding tests give ample output
// room, so that a 0 can only come from the rule under test.
uint64_t scratch_at(int level) {
  const vemralzvn_params p = params_at(level);
  return vemralzvn_scratch_size(&p);
}

// Flattens a record to the strategy followed by its six positional fields, so one comparison
// covers the whole record and a failure prints it.
std::vector<int32_t> row(const vemralzvn_params& p) {
  return {p.strategy, p.field[0], p.field[1], p.field[2], p.field[3], p.field[4], p.field[5]};
}

TEST(LzvnParams, LevelTableRowsAndClamping) {
  struct Case {
    int32_t level;
    int32_t clamped;
    std::vector<int32_t> row;
  };
  // Strategy 2 (fast) covers -5 to -3, 0 (hash) covers -2 to 7, and 1 (optimal) starts at 8. The
  // same position means different things per strategy: the first field is hash_bits for fast and
  // hash, but depth for optimal.
  const Case cases[] = {
      {-6, -5, {2, 13, 6, 3, 12, 0, 0}},        {-5, -5, {2, 13, 6, 3, 12, 0, 0}},
      {-4, -4, {2, 14, 4, 5, 8, 0, 0}},         {-3, -3, {2, 14, 4, 6, 4, 0, 1}},
      {-2, -2, {0, 16, 1, 0, 0, 0, 0}},         {0, 0, {0, 16, 4, 0, 0, 0, 0}},
      {3, 3, {0, 14, 32, 0, 0, 0, 0}},          {7, 7, {0, 14, 64, 0, 0, 0, 0}},
      {8, 8, {1, 16, 8, 16, 2, 0, 0}},          {9, 9, {1, 16, 8, 16, 4, 0, 0}},
      {10, 10, {1, 32, 8, 16, 6, 0, 0}},        {11, 10, {1, 32, 8, 16, 6, 0, 0}},
      {INT32_MIN, -5, {2, 13, 6, 3, 12, 0, 0}}, {INT32_MAX, 10, {1, 32, 8, 16, 6, 0, 0}},
  };
  for (const auto& c : cases) {
    vemralzvn_params p{};
    // 77 occurs in none of the expected rows, so a field left unwritten shows up even where the
    // strategy has no use for it and the row expects 0.
    for (auto& f : p.field) f = 77;  // every field is overwritten
    EXPECT_EQ(vemralzvn_params_for_level(c.level, &p), c.clamped) << c.level;
    EXPECT_EQ(row(p), c.row) << c.level;
  }
  // INT32_MIN lies outside -5 to 10, so this answer cannot be mistaken for a clamped level.
  EXPECT_EQ(vemralzvn_params_for_level(0, nullptr), INT32_MIN);
}

TEST(LzvnParams, Capabilities) {
  vemralzvn_caps caps{};
  EXPECT_EQ(vemralzvn_get_capabilities(&caps), &caps);
  // Reading the struct as 27 consecutive int32_t values pins the order and packing of its members
  // as well as their contents.
  const int32_t* f = reinterpret_cast<const int32_t*>(&caps);
  const std::vector<int32_t> got(f, f + 27);
  // After the first three values come twelve low/high pairs, for the hash, optimal and fast fields
  // in turn. They are the limits that RefusedRecordsAnswerZero steps just outside of, so a changed
  // limit has to be changed in both places.
  const std::vector<int32_t> want = {-5, 10, 0,  10, 16, 1, 64, 1, 4096, 1, 64, 10, 20, 1,
                                     32, 10, 16, 4,  8,  1, 31, 1, 64,   0, 1,  0,  1};
  EXPECT_EQ(got, want);
}

TEST(LzvnParams, ScratchSizes) {
  EXPECT_EQ(vemralzvn_scratch_size(nullptr), 0u);
  // Fast needs 2 bytes per entry: 2^13 entries give 16384. Hash needs 8 * ways + 2 bytes per
  // bucket: 4 ways give 34 * 65536 = 2228224, and 64 ways give 514 * 16384.
  EXPECT_EQ(scratch_at(-5), 16384u);
  EXPECT_EQ(scratch_at(-4), 32768u);
  EXPECT_EQ(scratch_at(-2), 10u * 65536);
  EXPECT_EQ(scratch_at(0), 2228224u);
  EXPECT_EQ(scratch_at(7), 514u * 16384);
  // Optimal: 524288 g + 4 * 2^hb + 2097184 s + 2031856.
  EXPECT_EQ(scratch_at(8), 524288u * 8 + 4 * 65536 + 2097184u * 2 + 2031856);
  // Level 10 doubles the depth of level 8 to 32, yet g stays at the 8 candidates; only the states,
  // 6 instead of 2, enlarge the area.
  EXPECT_EQ(scratch_at(10), 524288u * 8 + 4 * 65536 + 2097184u * 6 + 2031856);

  // Out-of-range fields are clamped, never refused.
  vemralzvn_params p = params_at(0);
  // Clamped to 16 bits and 1 way, which is the size of level -2.
  p.hash.hash_bits = 30;
  p.hash.ways = 0;
  EXPECT_EQ(vemralzvn_scratch_size(&p), 10u * 65536);
  p = params_at(-4);
  // Raised to 10 bits; the second table of long_hash then doubles 2 * 1024 bytes to 4096.
  p.fast.hash_bits = 3;
  p.fast.long_hash = 1;
  EXPECT_EQ(vemralzvn_scratch_size(&p), 4u * 1024);
  p = params_at(8);
  p.optimal.depth = 3;  // candidates lowered to the depth
  p.optimal.states = 99;
  p.optimal.hash_bits = 40;
  EXPECT_EQ(vemralzvn_scratch_size(&p), 524288u * 3 + 4 * (1u << 20) + 2097184u * 32 + 2031856);
  p.strategy = 7;  // any other strategy value is sized as the optimal one
  EXPECT_EQ(vemralzvn_scratch_size(&p), 524288u * 3 + 4 * (1u << 20) + 2097184u * 32 + 2031856);
}

TEST(LzvnParams, EncodeBound) {
  EXPECT_EQ(vemralzvn_encode_bound(0), 66u);
  EXPECT_EQ(vemralzvn_encode_bound(1), 1u + 0 + 2 + 64);
  EXPECT_EQ(vemralzvn_encode_bound(271), 271u + 2 + 2 + 64);
  // 65536 holds 241 full runs of 271, so the bound is 65536 + 482 + 2 + 64. One byte more adds
  // another 2 besides itself, although the encoder refuses inputs of that length.
  EXPECT_EQ(vemralzvn_encode_bound(65536), 66084u);
  EXPECT_EQ(vemralzvn_encode_bound(65537), 65537u + 2 * 241 + 4 + 64);
}

TEST(LzvnValidation, RefusedRecordsAnswerZero) {
  const Bytes src = random_bytes(1000, 1);
  struct Case {
    const char* what;
    int level;
    int field;  // index into field[], -1 for the strategy
    int32_t value;
  };
  // Each value sits one step outside its range, except hash_len 7 with lazy: 7 is within 4 to 8
  // and is refused only in that combination.
  const Case cases[] = {
      {"hash hash_bits low", 0, 0, 9},     {"hash hash_bits high", 0, 0, 17},
      {"hash ways low", 0, 1, 0},          {"hash ways high", 0, 1, 65},
      {"optimal depth low", 8, 0, 0},      {"optimal depth high", 8, 0, 4097},
      {"optimal candidates low", 8, 1, 0}, {"optimal candidates high", 8, 1, 65},
      {"optimal hash_bits low", 8, 2, 9},  {"optimal hash_bits high", 8, 2, 21},
      {"optimal states low", 8, 3, 0},     {"optimal states high", 8, 3, 33},
      {"fast hash_bits low", -4, 0, 9},    {"fast hash_bits high", -4, 0, 17},
      {"fast hash_len low", -4, 1, 3},     {"fast hash_len high", -4, 1, 9},
      {"fast skip_shift low", -4, 2, 0},   {"fast skip_shift high", -4, 2, 32},
      {"fast max_step low", -4, 3, 0},     {"fast max_step high", -4, 3, 65},
      {"fast long_hash", -4, 4, 2},        {"fast lazy", -4, 5, -1},
      {"hash_len 7 with lazy", -3, 1, 7},  {"unknown strategy 3", 0, -1, 3},
      {"negative strategy", 0, -1, -1},
  };
  for (const auto& c : cases) {
    vemralzvn_params p = params_at(c.level);
    if (c.field < 0) {
      p.strategy = c.value;
    } else {
      p.field[c.field] = c.value;
    }
    Bytes dst(vemralzvn_encode_bound(src.size()));
    EXPECT_EQ(vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(), src.size(),
                                               nullptr, 0, &p),
              0u)
        << c.what;
  }
}

// The limit is 6 as soon as either lazy or long_hash is set, and 8 when both are off.
TEST(LzvnValidation, HashLenLimitDependsOnLongHashAndLazy) {
  const Bytes src = random_bytes(300, 2);
  vemralzvn_params p = params_at(-3);  // lazy 1
  p.fast.hash_len = 6;
  EXPECT_TRUE(encode_with(p, src).has_value());
  p.fast.hash_len = 7;
  EXPECT_FALSE(encode_with(p, src).has_value());
  // Starting again from level -4 turns lazy off, so the next refusal is due to long_hash alone.
  p = params_at(-4);
  p.fast.long_hash = 1;
  p.fast.hash_len = 7;
  EXPECT_FALSE(encode_with(p, src).has_value());
  p.fast.long_hash = 0;
  p.fast.hash_len = 8;  // without long hash and lazy up to 8
  EXPECT_TRUE(encode_with(p, src).has_value());
}

TEST(LzvnValidation, InputLimitAndScratch) {
  // One level for each strategy: fast, hash and optimal.
  for (int level : {-4, 0, 8}) {
    const vemralzvn_params p = params_at(level);
    Bytes big(65537, 0);
    Bytes dst(vemralzvn_encode_bound(big.size()) + 1000);
    EXPECT_EQ(vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), big.data(), big.size(),
                                               nullptr, 0, &p),
              0u)
        << level;
    EXPECT_TRUE(encode_at(level, Bytes(65536, 0)).has_value()) << level;

    // Scratch one byte short is refused; the exact size and none at all work.
    const Bytes src = random_bytes(500, 3);
    const uint64_t need = vemralzvn_scratch_size(&p);
    // 64-bit words give the required alignment. need / 8 + 1 of them leave at least one byte
    // beyond need, so the shifted pointer below still has need bytes behind it and is refused for
    // its alignment alone.
    std::vector<uint64_t> scratch(need / 8 + 1);
    EXPECT_EQ(vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(), src.size(),
                                               scratch.data(), need - 1, &p),
              0u)
        << level;
    const uint64_t with = vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(),
                                                           src.size(), scratch.data(), need, &p);
    // Copied out because the next call writes its stream over the same dst.
    const Bytes first(dst.begin(), dst.begin() + with);
    const uint64_t without = vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(),
                                                              src.size(), nullptr, 0, &p);
    EXPECT_GT(with, 0u);
    EXPECT_EQ(with, without);
    EXPECT_EQ(first, Bytes(dst.begin(), dst.begin() + without));
    // A scratch area that is not 8-byte aligned is refused rather than misread.
    EXPECT_EQ(
        vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(), src.size(),
                                         reinterpret_cast<uint8_t*>(scratch.data()) + 1, need, &p),
        0u);
  }
}

}  // namespace
