// The greedy parse around the kernels: hash generations, the rows at the end of the input, and
// the rows that never need a search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "test_data.h"
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"

namespace {

struct ParseFixture : ::testing::Test {
  std::unique_ptr<std::uint8_t[]> area{new std::uint8_t[kZbmStateBytes]()};
  zbm_state* s = reinterpret_cast<zbm_state*>(area.get());
  std::vector<std::uint8_t> in;

  void start(std::vector<std::uint8_t> data, int level) {
    in = std::move(data);
    vemralzbitmap_params_for_level(level, &s->params);
    s->generation = 255;
    s->hash_valid = 0;
    s->collect = 0;
    s->sparse_table = nullptr;
    s->candidate_limit = 0;
    s->src = s->src_base = in.data();
    s->src_size = s->src_left = in.size();
    s->src_done = 0;
    s->block_raw = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), kZbmBlockMax));
  }
};

TEST_F(ParseFixture, ReparsingABlockStartsANewGenerationAndClearsAfter255) {
  start(mixed_bytes(5000, 1), 3);
  ASSERT_GE(zbm_parse_block(s, in.data()), 0);
  EXPECT_EQ(s->generation, 1u);  // the first block of a call clears the tables
  EXPECT_EQ(s->hashed_to, in.size());
  const std::int32_t literals = zbm_parse_block(s, in.data());
  EXPECT_EQ(s->generation, 2u);
  std::vector<zbm_token> first(s->row_tokens, s->row_tokens + s->row_count);
  s->generation = 255;
  s->hash_table[12345] = 0xFF000000u | 77;  // a stale entry of generation 255
  EXPECT_EQ(zbm_parse_block(s, in.data()), literals);
  EXPECT_EQ(s->generation, 1u);
  EXPECT_EQ(s->hash_table[12345] >> 24, 0u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].bitmap, s->row_tokens[i].bitmap);
    ASSERT_EQ(first[i].n, s->row_tokens[i].n);
  }
}

TEST_F(ParseFixture, LastPositionsStayOutOfTheTable) {
  start(std::vector<std::uint8_t>(100, 0), 3);
  for (auto& b : in) b = static_cast<std::uint8_t>(&b - in.data());  // all keys distinct
  ASSERT_GE(zbm_parse_block(s, in.data()), 0);
  std::vector<bool> present(in.size());
  for (std::uint32_t e = 0; e < (1u << 18); ++e) {
    const std::uint32_t entry = s->hash_table[e];
    if (entry >> 24 == s->generation) present[entry & 0xFFFFFF] = true;
  }
  for (std::size_t x = in.size() - 4; x < in.size(); ++x) EXPECT_FALSE(present[x]) << x;
  EXPECT_TRUE(present[in.size() - 5]);
}

TEST_F(ParseFixture, ShortLastRowKeepsThePeriod) {
  std::vector<std::uint8_t> data = mixed_bytes(1003, 4);
  start(data, 0);
  ASSERT_GE(zbm_parse_block(s, in.data()), 0);
  ASSERT_EQ(s->row_count, 126);
  const zbm_token last = s->row_tokens[125];
  EXPECT_EQ(last.n, 0);
  EXPECT_EQ(last.bitmap >> 3, 0);
  EXPECT_EQ(s->row_periods[125], s->row_periods[124]);
  EXPECT_EQ(s->block_pos, 1003u);
}

TEST_F(ParseFixture, RowsWithinKeepLiteralsNeverSearch) {
  // Every row differs from the row before in one byte: level -2 keeps up to 2 literals.
  std::vector<std::uint8_t> data = random_bytes(8, 9);
  for (std::size_t k = 8; k < 4096; ++k) data.push_back(k % 8 == 3 ? data[k - 8] + 1 : data[k - 8]);
  start(data, -2);
  ASSERT_GE(zbm_parse_block(s, in.data()), 0);
  for (std::int32_t i = 1; i < s->row_count; ++i) {
    ASSERT_EQ(s->row_tokens[i].n, 0) << i;
    ASSERT_EQ(s->row_tokens[i].bitmap, 0x08) << i;
    ASSERT_EQ(s->row_periods[i], 8) << i;
  }
  EXPECT_EQ(s->recent_periods[0], 8);
  EXPECT_EQ(s->recent_periods[1], 0);
}

TEST_F(ParseFixture, KernelWithoutRoomHandlesNoRow) {
  start(mixed_bytes(23, 5), 4);  // after the fixed row only 15 bytes remain
  std::uint32_t token = 0;
  std::uint32_t run = 0;
  ASSERT_TRUE(zbm_parse_begin(s, in.data(), &token, &run));
  s->row_literals = 3;
  const std::uint32_t hashed = s->hashed_to;
  zbm_select_scan_kernel(s)(s, &token, &run);
  EXPECT_EQ(s->row_count, 1);
  EXPECT_EQ(s->block_pos, 8u);
  EXPECT_EQ(s->hashed_to, hashed);
  EXPECT_EQ(s->row_literals, -1);
  EXPECT_EQ(token, 0xFFu * 4);
  EXPECT_EQ(run, 1u);
}

// The scan keeps the recent periods in a register; its move to front must match the one on
// memory for every place of the period (each lane of the first `entries`, and absent).
TEST(RecentPeriods, VectorMoveToFrontMatchesTheOneOnMemory) {
  for (const int entries : {4, 8}) {
    for (int at = 1; at <= 8; ++at) {
      std::uint16_t recent[8] = {10, 11, 12, 13, 14, 15, 16, 17};
      const std::uint16_t period = at < 8 ? recent[at] : 99;
      __m128i v;
      std::memcpy(&v, recent, sizeof v);
      v = zbm_recent_to_front_v(v, period, entries);
      zbm_recent_to_front(recent, period, entries);
      std::uint16_t got[8];
      std::memcpy(got, &v, sizeof got);
      EXPECT_EQ(std::memcmp(got, recent, sizeof got), 0) << "entries " << entries << " at " << at;
    }
  }
}

}  // namespace
