// Level table, capabilities, scratch sizes, bound and parameter validation.
#include <gtest/gtest.h>

#include <climits>

#include "lzfse_test_util.h"
#include "vemra-lz/lzfse/lzfse_optimal.h"
#include "vemra-lz/lzvn/lzvn.h"

using namespace lzfse_test;

namespace {

// A level and the ten values it must yield, in the order fields() lists them: the strategy first,
// then the p.field entries by index.
struct Row {
  int level;
  int32_t fields[10];
};

// Sorted by level without gaps, so level L sits at index L + 5; the clamping test relies on this
// when it takes kRows[0] for -5 and kRows[16] for 11.
const Row kRows[] = {
    {-5, {2, 13, 8, 3, 12, 0, 0, 0, 0, 0}},  {-4, {2, 13, 6, 3, 12, 0, 0, 0, 0, 0}},
    {-3, {2, 14, 5, 4, 16, 0, 0, 0, 0, 0}},  {-2, {2, 14, 5, 6, 4, 1, 0, 0, 0, 0}},
    {-1, {2, 14, 4, 6, 4, 1, 1, 0, 0, 0}},   {0, {0, 14, 4, 0, 0, 0, 0, 0, 0, 0}},
    {1, {0, 14, 4, 1, 0, 0, 0, 0, 0, 0}},    {2, {0, 16, 8, 1, 0, 0, 0, 0, 0, 0}},
    {3, {0, 16, 8, 2, 0, 0, 0, 0, 0, 0}},    {4, {0, 16, 16, 2, 0, 0, 0, 0, 0, 0}},
    {5, {0, 14, 32, 2, 0, 0, 0, 0, 0, 0}},   {6, {1, 4, 1, 0, 1, 16, 8, 512, 1, 0}},
    {7, {1, 8, 1, 0, 1, 16, 8, 512, 2, 0}},  {8, {1, 16, 1, 0, 8, 16, 8, 512, 2, 0}},
    {9, {1, 32, 2, 1, 8, 16, 8, 256, 4, 0}}, {10, {1, 32, 3, 1, 8, 16, 8, 0, 4, 1}},
    {11, {1, 32, 6, 1, 8, 16, 8, 0, 8, 4}},
};

std::vector<int32_t> fields(const vemralzfse_params& p) {
  std::vector<int32_t> v{p.strategy};
  for (int32_t f : p.field) v.push_back(f);
  return v;
}

}  // namespace

TEST(LzfseParams, EveryLevelCopiesItsRow) {
  for (const Row& r : kRows) {
    vemralzfse_params p;
    // The 0x55 fill makes an entry that the call leaves unwritten compare unequal, where a zeroed
    // struct would match the many zeros in the table.
    std::memset(&p, 0x55, sizeof(p));
    EXPECT_EQ(vemralzfse_params_for_level(r.level, &p), r.level);
    EXPECT_EQ(fields(p), std::vector<int32_t>(r.fields, r.fields + 10)) << "level " << r.level;
  }
}

TEST(LzfseParams, LevelsAreClampedAndNullIsRefused) {
  vemralzfse_params p;
  EXPECT_EQ(vemralzfse_params_for_level(-100, &p), -5);
  EXPECT_EQ(fields(p), std::vector<int32_t>(kRows[0].fields, kRows[0].fields + 10));
  EXPECT_EQ(vemralzfse_params_for_level(99, &p), 11);
  EXPECT_EQ(fields(p), std::vector<int32_t>(kRows[16].fields, kRows[16].fields + 10));
  // INT32_MIN as a level is still clamped to -5, so INT32_MIN as a result stands for the null
  // pointer alone.
  EXPECT_EQ(vemralzfse_params_for_level(INT32_MIN, &p), -5);
  EXPECT_EQ(vemralzfse_params_for_level(0, nullptr), INT32_MIN);
}

TEST(LzfseParams, Capabilities) {
  vemralzfse_caps c;
  std::memset(&c, 0, sizeof(c));
  EXPECT_EQ(vemralzfse_get_capabilities(&c), &c);
  const int32_t expected[39] = {-5, 11, 0,  1,    4096, 1,  65536, 0, 1,  1,  64, 10, 20,
                                1,  64, 0,  4096, 1,    20, 0,     8, 10, 16, 1,  64, 0,
                                2,  10, 16, 4,    8,    1,  31,    1, 64, 0,  1,  0,  1};
  // Compares the first 156 bytes as 39 raw int32 values, so moving or resizing a field among them
  // fails here.
  EXPECT_EQ(0, std::memcmp(&c, expected, sizeof(expected)));
}

TEST(LzfseParams, ScratchSizes) {
  // For the hash strategy the size is 160120 + 5 * (ways << hash_bits) + (2 << hash_bits) + 16.
  // Level 0 has 4 ways and 14 bits: 160120 + 327680 + 32768 + 16 = 520584.
  const std::pair<int, uint64_t> sizes[] = {
      {-5, 176504}, {-4, 176504}, {-3, 192888},  {-2, 225656},   {-1, 225656},  {0, 520584},
      {1, 520584},  {2, 2912648}, {3, 2912648},  {4, 5534088},   {5, 2814344},  {6, 6523272},
      {7, 9406864}, {8, 9406888}, {9, 10979776}, {10, 11009776}, {11, 14155552}};
  for (auto [level, size] : sizes) {
    const vemralzfse_params p = params(level);
    EXPECT_EQ(vemralzfse_scratch_size(&p), size) << "level " << level;
  }
  EXPECT_EQ(vemralzfse_scratch_size(nullptr), 0u);

  // Out-of-range fields are clamped, not refused; the LZVN trial's room is the floor.
  vemralzfse_params h = params(0);
  h.hash.hash_bits = 99;
  h.hash.ways = 1000;
  // Shows the upper clamps: 99 bits count as 16 and 1000 ways as 64.
  EXPECT_EQ(vemralzfse_scratch_size(&h), 160120u + 5 * (64u << 16) + (2u << 16) + 16);
  h.hash.hash_bits = -4;
  h.hash.ways = 0;
  // With both fields at their lower clamps the tables need less than 143376 bytes, so that room
  // decides the size.
  EXPECT_EQ(vemralzfse_scratch_size(&h), 160120u + 143376);
  vemralzfse_params f = params(-5);
  f.fast.hash_bits = 3;
  EXPECT_EQ(vemralzfse_scratch_size(&f), 160120u + 12304);
  // Unknown strategies are sized like the hash strategy.
  vemralzfse_params u = params(2);
  u.strategy = 7;
  EXPECT_EQ(vemralzfse_scratch_size(&u), 2912648u);
}

TEST(LzfseParams, LzvnTrialRoomMatchesTheLzvnEncoder) {
  for (int level : {-4, 0}) {
    vemralzvn_params lp;
    vemralzvn_params_for_level(level, &lp);
    lp.field[0] = 12;
    // The LZVN scratch size is rounded up to a multiple of 8 and 4112 is added. This ties the
    // literal floors 12304 (fast) and 143376 (hash) in ScratchSizes to the LZVN encoder, so a size
    // change there shows up here.
    const uint64_t room = ((vemralzvn_scratch_size(&lp) + 7) & ~uint64_t{7}) + 4112;
    EXPECT_EQ(room, level == -4 ? 12304u : 143376u);
  }
}

TEST(LzfseParams, OptimalWorkFitsTheScratch) {
  for (int level = 6; level <= 11; ++level) {
    const vemralzfse_params p = params(level);
    EXPECT_LE(160120 + vemralzfse_optimal_work_size(&p), vemralzfse_scratch_size(&p))
        << "level " << level;
  }
}

TEST(LzfseParams, Bound) {
  // The bound is the input size plus 12 bytes per started 64 KiB chunk plus 4, with empty input
  // counted as one chunk: 65537 + 2 * 12 + 4 = 65565.
  EXPECT_EQ(vemralzfse_encode_bound(0, nullptr), 16u);
  EXPECT_EQ(vemralzfse_encode_bound(1, nullptr), 17u);
  EXPECT_EQ(vemralzfse_encode_bound(65536, nullptr), 65552u);
  EXPECT_EQ(vemralzfse_encode_bound(65537, nullptr), 65565u);
  const vemralzfse_params p = params(11);
  EXPECT_EQ(vemralzfse_encode_bound(1000, &p), 1016u);
}

TEST(LzfseParams, InvalidParameterSetsEncodeToZero) {
  const Bytes in = wordy(3000, 1);
  struct Case {
    int level;
    int field;
    int32_t value;
  };
  // Each case changes one field of a working level, often to a value just past a limit, such as 9
  // and 17 where 10 to 16 hash bits are accepted. The last two differ: 7 is a valid hash length by
  // itself, but not with the flags set in those rows. The encoder refuses such values although
  // vemralzfse_scratch_size clamps them.
  const Case cases[] = {
      {0, 0, 9},    {0, 0, 17}, {0, 1, 0},     {0, 1, 65},  {0, 2, -1},   {0, 2, 3},  {6, 0, 0},
      {6, 0, 4097}, {6, 1, 0},  {6, 1, 65537}, {6, 2, 2},   {6, 3, 0},    {6, 3, 65}, {6, 4, 9},
      {6, 4, 21},   {6, 5, 0},  {6, 5, 65},    {6, 6, -1},  {6, 6, 4097}, {6, 7, 0},  {6, 7, 21},
      {6, 8, -1},   {6, 8, 9},  {-5, 0, 9},    {-5, 0, 17}, {-5, 1, 3},   {-5, 1, 9}, {-5, 2, 0},
      {-5, 2, 32},  {-5, 3, 0}, {-5, 3, 65},   {-5, 4, 2},  {-5, 5, -1},  {-1, 1, 7}, {-2, 1, 7},
  };
  for (const Case& c : cases) {
    vemralzfse_params p = params(c.level);
    p.field[c.field] = c.value;
    EXPECT_TRUE(encode(in, p).empty()) << "level " << c.level << " field " << c.field;
  }
  vemralzfse_params bad = params(0);
  bad.strategy = 3;
  EXPECT_TRUE(encode(in, bad).empty());
  bad.strategy = -1;
  EXPECT_TRUE(encode(in, bad).empty());

  // hash_len 7 is fine without long hashing and look-ahead.
  vemralzfse_params ok = params(-5);
  ok.fast.hash_len = 7;
  EXPECT_FALSE(encode(in, ok).empty());
  vemralzfse_params lazy7 = ok;
  lazy7.fast.lazy = 1;
  EXPECT_TRUE(encode(in, lazy7).empty());
}
