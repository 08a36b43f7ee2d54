// Level table, capabilities, validation and the size rules of the LZBITMAP encoder.
#include <climits>
#include <cstring>

#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/libzbitmap/zbm_state.h"

namespace {

// Turns a level into a parameter record, decides which records the encoder accepts, and sizes the
// scratch and output buffers. The level table, the advertised ranges, the validation limits and
// the scratch formulas are separate constants that depend on each other, so a change to one has to
// be carried to the others. Validation casts the numeric fields to unsigned, which turns a
// negative value into a huge one that the upper bounds refuse.
constexpr int kMinLevel = -5;
constexpr int kMaxLevel = 12;

// One row per level from -5 to 12, fields in record order.
constexpr std::int32_t kLevels[kMaxLevel - kMinLevel + 1][9] = {
    {5, 16, 2, 2, 4, 3, 0, 0, 0},       // -5
    {5, 16, 4, 2, 2, 4, 0, 0, 0},       // -4
    {5, 16, 8, 2, 1, 4, 0, 0, 0},       // -3
    {3, 14, 1, 4, 2, 0, 0, 0, 0},       // -2
    {3, 16, 2, 4, 1, 0, 0, 0, 0},       // -1
    {3, 16, 2, 4, 1, 16, 0, 0, 0},      // 0
    {3, 16, 1, 4, 0, 48, 1, 0, 0},      // 1
    {3, 15, 4, 4, 0, 0, 1, 0, 0},       // 2
    {3, 16, 4, 4, 0, 64, 1, 0, 0},      // 3
    {3, 16, 4, 8, 0, 256, 1, 0, 0},     // 4
    {3, 15, 8, 4, 0, 256, 1, 0, 0},     // 5
    {3, 14, 16, 8, 0, 256, 1, 0, 0},    // 6
    {2, 15, 8, 8, 0, 256, 1, 8, 2},     // 7
    {4, 15, 8, 4, 0, 256, 1, 4, 4},     // 8
    {4, 15, 8, 4, 0, 256, 1, 4, 8},     // 9
    {4, 14, 16, 8, 0, 256, 1, 8, 16},   // 10
    {4, 14, 16, 8, 0, 256, 1, 16, 32},  // 11
    {4, 14, 16, 8, 0, 256, 1, 32, 64},  // 12
};

// Zero needs its own test: 0 & (0 - 1) is 0 and would pass as a power of two.
bool is_pow2_upto(std::uint32_t v, std::uint32_t max) {
  return v >= 1 && v <= max && (v & (v - 1)) == 0;
}

// v must not be 0, for which __builtin_clz is undefined; valid_row_search calls this after
// is_pow2_upto has refused 0. For 8 it gives 31 - 28 = 3.
std::uint32_t log2_u32(std::uint32_t v) {
  return 31u - static_cast<std::uint32_t>(__builtin_clz(v));
}

// Rules shared by strategies 2, 3 and 4.
bool valid_row_search(const vemralzbitmap_params& p) {
  const auto hash_bits = static_cast<std::uint32_t>(p.hash_bits);
  const auto ways = static_cast<std::uint32_t>(p.ways);
  const auto history = static_cast<std::uint32_t>(p.history_depth);
  const auto keep = static_cast<std::uint32_t>(p.keep_literals);
  const auto near = static_cast<std::uint32_t>(p.near_span);
  const auto wide = static_cast<std::uint32_t>(p.wide_kernels);
  if (hash_bits < 8 || hash_bits > 16) return false;
  if (!is_pow2_upto(ways, 16)) return false;
  // 16 bits with 4 ways give 16 + 2 = 18 and pass; 8 ways give 19 and fail, so wider buckets need
  // fewer hash_bits.
  if (hash_bits + log2_u32(ways) > 18) return false;  // the main table holds 2^18 entries
  if (history > 8 || keep > 8) return false;
  if (near > 256 || near % 16 != 0) return false;
  if (wide > 1) return false;
  if (wide == 0 && (near > 32 || history > 4)) return false;  // narrow kernels' limits
  return true;
}

}  // namespace

// Clamps rather than refuses, and returns the level used: 20 gives 12. A null out is reported as
// INT_MIN because small negative numbers are levels.
std::int32_t vemralzbitmap_params_for_level(std::int32_t level, vemralzbitmap_params* out) {
  if (out == nullptr) return INT_MIN;
  if (level < kMinLevel) level = kMinLevel;
  if (level > kMaxLevel) level = kMaxLevel;
  const std::int32_t* row = kLevels[level - kMinLevel];
  *out = vemralzbitmap_params{};
  out->strategy = row[0];
  out->hash_bits = row[1];
  out->ways = row[2];
  out->history_depth = row[3];
  out->keep_literals = row[4];
  out->near_span = row[5];
  out->wide_kernels = row[6];
  out->candidates = row[7];
  out->passes = row[8];
  return level;
}

// Gives each field's range on its own. Combined rules are left to validation, so hash_bits 16 with
// 16 ways lies within both ranges and is still refused.
vemralzbitmap_caps* vemralzbitmap_get_capabilities(vemralzbitmap_caps* out) {
  if (out == nullptr) return nullptr;
  *out = vemralzbitmap_caps{
      kMinLevel, kMaxLevel, 0,  // levels
      8,         16,            // hash_bits
      1,         16,            // ways
      0,         1,             // wide_kernels
      0,         8,             // history_depth
      0,         256,           // near_span
      0,         8,             // keep_literals
      1,         255,           // candidates
      1,         64,            // passes
      1,         64,            // beam_width
      10,        16,            // fast hash_bits
      1,         8,             // fast ways
      0,         2,             // fast history_depth
      0,         7,             // fast keep_literals
      0,         11,            // fast skip_shift
  };
  return out;
}

std::int32_t vemralzbitmap_validate_params(const vemralzbitmap_params* params) {
  if (params == nullptr) return -2;
  const vemralzbitmap_params& p = *params;
  const auto candidates = static_cast<std::uint32_t>(p.candidates);
  const auto wide = static_cast<std::uint32_t>(p.wide_kernels);
  switch (p.strategy) {
    case ZBM_STRATEGY_DEFAULT:
      return valid_row_search(p) ? 0 : -2;
    case ZBM_STRATEGY_APPEND: {
      const auto passes = static_cast<std::uint32_t>(p.passes);
      if (candidates < 1 || candidates > 255 || passes < 1 || passes > 64 || wide != 1) return -2;
      return valid_row_search(p) ? 0 : -2;
    }
    case ZBM_STRATEGY_BEAM: {
      const auto width = static_cast<std::uint32_t>(p.beam_width);
      if (candidates < 1 || candidates > 255 || !is_pow2_upto(width, 64) || wide != 1) return -2;
      return valid_row_search(p) ? 0 : -2;
    }
    case ZBM_STRATEGY_FAST: {
      const auto hash_bits = static_cast<std::uint32_t>(p.hash_bits);
      const auto ways = static_cast<std::uint32_t>(p.ways);
      // The upper limit of 16 is needed by zbm_strategy_fast, which gathers literals right after
      // the first 2^16 table entries; a larger table would overlap them.
      if (hash_bits < 10 || hash_bits > 16) return -2;
      if (!is_pow2_upto(ways, 8)) return -2;
      if (static_cast<std::uint32_t>(p.history_depth) > 2) return -2;
      // A row has at most 8 differing bytes and is searched when it has more than keep_literals,
      // so 8 would switch searching off.
      if (static_cast<std::uint32_t>(p.keep_literals) > 7) return -2;
      if (static_cast<std::uint32_t>(p.skip_shift) > 11) return -2;
      return 0;
    }
    default:
      return -2;
  }
}

std::uint64_t zbm_scratch_bytes(const vemralzbitmap_params& p) {
  const auto candidates = static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.candidates));
  switch (p.strategy) {
    case ZBM_STRATEGY_APPEND:
      // 8 candidates need 1389408 + 98304 = 1487712 bytes. This and the beam sum below must cover
      // what zbm_bind_areas lays out.
      return 1389408 + 12288 * candidates;
    case ZBM_STRATEGY_BEAM:
      if (vemralzbitmap_validate_params(&p) != 0) return 0;
      return 1393504 + 8192 * candidates +
             16384 * static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.beam_width));
    default:
      return kZbmStateBytes;
  }
}

std::uint64_t vemralzbitmap_scratch_size(const vemralzbitmap_params* params) {
  if (params == nullptr) return 0;
  return zbm_scratch_bytes(*params);
}

std::uint64_t vemralzbitmap_encode_bound(std::uint64_t n) {
  // Each started 32768-byte piece counts as 32778, more than its raw bytes plus the 6-byte header
  // of a stored block; the last 10 pay for the magic and the end block. 40000 bytes give 2 * 32778
  // + 10 = 65566.
  return ((n + 32767) / 32768) * 32778 + 10;
}
