// Level table, capabilities, validation, scratch sizes and output bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "vemra-lz/libzbitmap/lzbitmap.h"

namespace {

vemralzbitmap_params row(std::int32_t level) {
  vemralzbitmap_params p;
  vemralzbitmap_params_for_level(level, &p);
  return p;
}

// Fixes the order in which the expected rows below are written. beam_width and skip_shift are not
// part of the list, so a change to them in the level table goes unnoticed by these comparisons.
std::vector<std::int32_t> fields(const vemralzbitmap_params& p) {
  return {p.strategy,  p.hash_bits,    p.ways,       p.history_depth, p.keep_literals,
          p.near_span, p.wide_kernels, p.candidates, p.passes};
}

TEST(LzbitmapParams, LevelsClampAndFillTheirRows) {
  vemralzbitmap_params p;
  // Without a record to fill, the result is INT_MIN, which can't be mistaken for a clamped level
  // between -5 and 12.
  EXPECT_EQ(vemralzbitmap_params_for_level(0, nullptr), INT_MIN);
  const std::pair<std::int32_t, std::int32_t> clamps[] = {{-100, -5}, {-5, -5}, {-4, -4}, {-3, -3},
                                                          {-2, -2},   {12, 12}, {100, 12}};
  for (const auto& [in, out] : clamps) EXPECT_EQ(vemralzbitmap_params_for_level(in, &p), out);

  // Level -100 must fill the row of level -5, not merely return -5; level 100 below does the same
  // for level 12.
  EXPECT_EQ(fields(row(-100)), (std::vector<std::int32_t>{5, 16, 2, 2, 4, 3, 0, 0, 0}));
  EXPECT_EQ(fields(row(-3)), (std::vector<std::int32_t>{5, 16, 8, 2, 1, 4, 0, 0, 0}));
  EXPECT_EQ(fields(row(-2)), (std::vector<std::int32_t>{3, 14, 1, 4, 2, 0, 0, 0, 0}));
  EXPECT_EQ(fields(row(0)), (std::vector<std::int32_t>{3, 16, 2, 4, 1, 16, 0, 0, 0}));
  EXPECT_EQ(fields(row(4)), (std::vector<std::int32_t>{3, 16, 4, 8, 0, 256, 1, 0, 0}));
  EXPECT_EQ(fields(row(6)), (std::vector<std::int32_t>{3, 14, 16, 8, 0, 256, 1, 0, 0}));
  EXPECT_EQ(fields(row(7)), (std::vector<std::int32_t>{2, 15, 8, 8, 0, 256, 1, 8, 2}));
  EXPECT_EQ(fields(row(100)), (std::vector<std::int32_t>{4, 14, 16, 8, 0, 256, 1, 32, 64}));
  // Every row of the table passes its own validation.
  for (std::int32_t level = -5; level <= 12; ++level) {
    const vemralzbitmap_params r = row(level);
    EXPECT_EQ(vemralzbitmap_validate_params(&r), 0) << level;
  }
}

TEST(LzbitmapParams, Capabilities) {
  vemralzbitmap_caps c;
  ASSERT_EQ(vemralzbitmap_get_capabilities(&c), &c);
  // Compared as raw memory, 31 values of 4 bytes or 124 bytes, so the order and width of the
  // members matter as much as their values. Anything behind those 124 bytes is not compared.
  const std::int32_t expected[31] = {-5,  12, 0,  8, 16, 1,  16, 0, 1, 0, 8, 0, 256, 0, 8, 1,
                                     255, 1,  64, 1, 64, 10, 16, 1, 8, 0, 2, 0, 7,   0, 11};
  EXPECT_EQ(0, std::memcmp(&c, expected, sizeof expected));
}

TEST(LzbitmapParams, Validation) {
  // Starts from a level's valid row and changes one field, so a refusal can be put down to that
  // change, alone or together with the fields it has to fit.
  const auto with = [](std::int32_t level, auto change) {
    vemralzbitmap_params p = row(level);
    change(p);
    return vemralzbitmap_validate_params(&p);
  };
  EXPECT_EQ(vemralzbitmap_validate_params(nullptr), -2);
  EXPECT_EQ(with(0, [](auto& p) { p.near_span = 48; }), -2);  // narrow kernels reach 32
  EXPECT_EQ(with(0, [](auto& p) { p.near_span = 32; }), 0);
  // Narrow kernels accept a history depth of 4, as level 0 itself has, so 5 is the first value
  // refused; wide rows go up to 8.
  EXPECT_EQ(with(0, [](auto& p) { p.history_depth = 5; }), -2);
  EXPECT_EQ(with(4, [](auto& p) { p.ways = 8; }), -2);  // 2^16 buckets of 8 pass the table
  EXPECT_EQ(with(4, [](auto& p) { p.ways = 3; }), -2);
  EXPECT_EQ(with(4, [](auto& p) { p.near_span = 40; }), -2);
  EXPECT_EQ(with(4, [](auto& p) { p.keep_literals = -1; }), -2);
  // The kernel tests validate a case with 8 hash bits, which makes 7 the first value below the
  // range.
  EXPECT_EQ(with(4, [](auto& p) { p.hash_bits = 7; }), -2);
  EXPECT_EQ(with(4, [](auto& p) { p.strategy = 1; }), -2);
  EXPECT_EQ(with(7, [](auto& p) { p.wide_kernels = 0; }), -2);
  // Level 12 uses 64 passes and validates, so 65 is just past the limit.
  EXPECT_EQ(with(7, [](auto& p) { p.passes = 65; }), -2);
  EXPECT_EQ(with(8, [](auto& p) { p.beam_width = 3; }), -2);
  EXPECT_EQ(with(8, [](auto& p) { p.candidates = 256; }), -2);
  EXPECT_EQ(with(-5, [](auto& p) { p.ways = 16; }), -2);
  // The limit depends on the strategy: the kernel tests validate 9 hash bits with the default
  // strategy, but the fast one refuses them.
  EXPECT_EQ(with(-5, [](auto& p) { p.hash_bits = 9; }), -2);
  EXPECT_EQ(with(-5, [](auto& p) { p.skip_shift = 12; }), -2);
  EXPECT_EQ(with(-5, [](auto& p) { p.candidates = 99; }), 0);  // unused by the fast strategy
}

TEST(LzbitmapParams, ScratchSizesAndBounds) {
  EXPECT_EQ(vemralzbitmap_scratch_size(nullptr), 0u);
  for (std::int32_t level : {-5, -2, 0, 6}) {
    const vemralzbitmap_params p = row(level);
    // The size is the same although these levels differ in hash bits and ways, so a smaller table
    // geometry does not shrink the area a caller must supply.
    EXPECT_EQ(vemralzbitmap_scratch_size(&p), 1127264u) << level;
  }
  const vemralzbitmap_params append = row(7);
  // The fixed part is 262144 bytes larger than for the levels above, and the variable part adds
  // 98304, for 1487712 in all.
  EXPECT_EQ(vemralzbitmap_scratch_size(&append), 1389408u + 12288u * 8);
  const vemralzbitmap_params beam = row(12);
  // The two products are 262144 and 1048576, which brings the total to 2704224 bytes.
  EXPECT_EQ(vemralzbitmap_scratch_size(&beam), 1393504u + 8192u * 32 + 16384u * 64);
  vemralzbitmap_params bad = row(8);
  bad.beam_width = 3;
  // Zero stands for a refused record as well as for a null one, so a caller must not read it as
  // "no scratch needed".
  EXPECT_EQ(vemralzbitmap_scratch_size(&bad), 0u);

  EXPECT_EQ(vemralzbitmap_encode_bound(0), 10u);
  // Even one byte is charged as a full block: 32768 bytes plus 10, on top of the 10 that an empty
  // input needs. Byte 32769 starts a second block, giving 10 + 2 * 32778 = 65566.
  EXPECT_EQ(vemralzbitmap_encode_bound(1), 32788u);
  EXPECT_EQ(vemralzbitmap_encode_bound(32768), 32788u);
  EXPECT_EQ(vemralzbitmap_encode_bound(32769), 65566u);
}

TEST(LzbitmapParams, EncodeRefusals) {
  const std::vector<std::uint8_t> in(1000, 1);
  std::vector<std::uint8_t> out(vemralzbitmap_encode_bound(in.size()));
  vemralzbitmap_params p = row(0);
  // Elements of 8 bytes give the area its word alignment, and 1127264 / 8 = 140908 divides evenly,
  // so the vector is exactly the required size.
  std::vector<std::uint64_t> scratch(1127264 / 8);
  EXPECT_EQ(
      vemralzbitmap_encode_buffer_advanced(nullptr, 100, in.data(), in.size(), nullptr, 0, &p), 0u);
  EXPECT_GT(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 scratch.data(), 1127264, &p),
            0u);
  // One byte less than vemralzbitmap_scratch_size reports is refused, and a refusal shows only as
  // a length of 0.
  EXPECT_EQ(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 scratch.data(), 1127263, &p),
            0u);
  // A null scratch pointer with size 0 is accepted, so supplying an area is optional; one that is
  // supplied must meet the size and alignment rules.
  EXPECT_GT(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 nullptr, 0, nullptr),
            0u);  // level 0 record
  p.ways = 3;
  EXPECT_EQ(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 nullptr, 0, &p),
            0u);
  p = row(0);
  // Word alignment is enough; a scratch area off a word boundary is refused.
  std::vector<std::uint64_t> wider(1127264 / 8 + 2);
  EXPECT_GT(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 wider.data() + 1, 1127264, &p),
            0u);
  EXPECT_EQ(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                 reinterpret_cast<std::uint8_t*>(wider.data()) + 4,
                                                 1127264, &p),
            0u);
  // The stated source size is 2^32 - 32768 while the vector holds 1000 bytes, so the test depends
  // on the call refusing before it reads that far.
  EXPECT_EQ(vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(), 0xFFFF8000ull,
                                                 scratch.data(), 1127264, &p),
            0u);
}

}  // namespace
