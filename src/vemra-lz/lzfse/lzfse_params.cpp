// Level table, capabilities, scratch size and output bound of the LZFSE encoder.
#include <climits>

#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzfse/lzfse_layout.h"

namespace {

using vemralzfse_detail::kOptimalRecordBytes;

// The bounds also size the table: 11 - (-5) + 1 gives 17 rows, so widening the range needs
// matching rows in kLevels.
constexpr int32_t kMinLevel = -5;
constexpr int32_t kMaxLevel = 11;

// Value-initialising the record first keeps the slots after field[5] at zero, so a fast row never
// carries leftovers. Argument order is slot order.
constexpr vemralzfse_params fast_row(int32_t hb, int32_t len, int32_t shift, int32_t step,
                                     int32_t long_hash, int32_t lazy) {
  vemralzfse_params p{};
  p.strategy = VEMRALZ_STRATEGY_FAST;
  p.field[0] = hb;
  p.field[1] = len;
  p.field[2] = shift;
  p.field[3] = step;
  p.field[4] = long_hash;
  p.field[5] = lazy;
  return p;
}

constexpr vemralzfse_params hash_row(int32_t hb, int32_t ways, int32_t lazy_steps) {
  vemralzfse_params p{};
  p.strategy = VEMRALZ_STRATEGY_HASH;
  p.field[0] = hb;
  p.field[1] = ways;
  p.field[2] = lazy_steps;
  return p;
}

constexpr vemralzfse_params optimal_row(int32_t depth, int32_t passes, int32_t reparse,
                                        int32_t max_blocks, int32_t hb, int32_t candidates,
                                        int32_t penalty, int32_t states, int32_t tuning) {
  vemralzfse_params p{};
  p.strategy = VEMRALZ_STRATEGY_OPTIMAL;
  p.field[0] = depth;
  p.field[1] = passes;
  p.field[2] = reparse;
  p.field[3] = max_blocks;
  p.field[4] = hb;
  p.field[5] = candidates;
  p.field[6] = penalty;
  p.field[7] = states;
  p.field[8] = tuning;
  return p;
}

// Indexed by level - kMinLevel, so rows must stay in ascending order: level 3 is index 8. A
// dropped row would still compile and leave a zeroed entry at the end.
constexpr vemralzfse_params kLevels[kMaxLevel - kMinLevel + 1] = {
    fast_row(13, 8, 3, 12, 0, 0),                // -5
    fast_row(13, 6, 3, 12, 0, 0),                // -4
    fast_row(14, 5, 4, 16, 0, 0),                // -3
    fast_row(14, 5, 6, 4, 1, 0),                 // -2
    fast_row(14, 4, 6, 4, 1, 1),                 // -1
    hash_row(14, 4, 0),                          // 0
    hash_row(14, 4, 1),                          // 1
    hash_row(16, 8, 1),                          // 2
    hash_row(16, 8, 2),                          // 3
    hash_row(16, 16, 2),                         // 4
    hash_row(14, 32, 2),                         // 5
    optimal_row(4, 1, 0, 1, 16, 8, 512, 1, 0),   // 6
    optimal_row(8, 1, 0, 1, 16, 8, 512, 2, 0),   // 7
    optimal_row(16, 1, 0, 8, 16, 8, 512, 2, 0),  // 8
    optimal_row(32, 2, 1, 8, 16, 8, 256, 4, 0),  // 9
    optimal_row(32, 3, 1, 8, 16, 8, 0, 4, 1),    // 10
    optimal_row(32, 6, 1, 8, 16, 8, 0, 8, 4),    // 11
};

// Adding 7 and clearing the low three bits rounds up: 13 becomes 16, while 16 stays 16.
constexpr uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The optimal strategy's record and arrays, piece by piece, the running total rounded to 8
// bytes after each piece (the last one excepted).
uint64_t optimal_work_size(const vemralzfse_optimal_fields& f) {
  // The candidate count is clamped first, then capped by a positive depth; a depth of zero or less
  // sets no cap. Level 6 (depth 4, candidates 8) gets k = 4, level 8 (depth 16) gets 8.
  const int32_t c = clamp(f.candidates, 1, 64);
  const uint64_t k = (f.depth <= 0 || c < f.depth) ? c : f.depth;
  const uint64_t h = clamp(f.hash_bits, 10, 20);
  // Not a plain clamp: zero or a negative count selects 4 rather than the minimum of 1.
  const uint64_t s = f.states <= 0 ? 4 : (f.states > 20 ? 20 : f.states);
  // Four bytes per block with a floor of 8, so 0, 1 and 2 blocks all cost the same. The cast
  // widens before multiplying.
  const uint64_t b = f.max_blocks >= 2 ? 4 * uint64_t(f.max_blocks) : 8;
  uint64_t t = round8(kOptimalRecordBytes + k * 524288 + 524288);  // record, candidates, tree
  t = round8(t + (uint64_t{4} << h) + 131072);                     // heads, candidate counts
  // The rounding matters when s is odd: one state adds 786444 + 65544 = 851988 bytes, which
  // becomes 851992.
  t = round8(t + s * 786444 + 65544);                              // rows, row counts
  for (int i = 0; i < 4; ++i)
    t = round8(t + 262148);  // repeat distances, end keys (two), candidate starts
  // 131076 is 4 past a multiple of 8, so each array takes up 131080 bytes.
  for (int i = 0; i < 6; ++i) t = round8(t + 131076);  // current and best steps
  t = round8(t + 262160);                              // step positions
  t = round8(t + b);                                   // split points
  for (int i = 0; i < 2; ++i) t = round8(t + 131076);  // backtrack steps
  // 131080 is already a multiple of 8, so the optional scratch after it still starts aligned.
  t += 131080;
  // The scratch is a fixed amount however many rounds are asked for; levels 10 and 11 both pay
  // 30000 bytes.
  if (f.tuning_rounds >= 1) t += 30000;  // symbol scratch of the frequency tuning
  return t;
}

}  // namespace

// Returns the level actually used, so 20 yields 11 and -9 yields -5. INT32_MIN lies outside the
// clamped range and can only mean a null `out`.
int32_t vemralzfse_params_for_level(int32_t level, vemralzfse_params* out) {
  if (out == nullptr) return INT32_MIN;
  level = clamp(level, kMinLevel, kMaxLevel);
  *out = kLevels[level - kMinLevel];
  return level;
}

// Initialised by position: within each strategy the {min, max} pairs follow the argument order of
// the matching row helper. The hash-bit, way and candidate ranges repeat the clamps used for
// sizing, so change them together. `out` is written without a check and must not be null.
vemralzfse_caps* vemralzfse_get_capabilities(vemralzfse_caps* out) {
  *out = vemralzfse_caps{kMinLevel,
                         kMaxLevel,
                         0,
                         // optimal
                         {1, 4096},
                         {1, 65536},
                         {0, 1},
                         {1, 64},
                         {10, 20},
                         {1, 64},
                         {0, 4096},
                         {1, 20},
                         {0, 8},
                         // hash
                         {10, 16},
                         {1, 64},
                         {0, 2},
                         // fast
                         {10, 16},
                         {4, 8},
                         {1, 31},
                         {1, 64},
                         {0, 1},
                         {0, 1}};
  return out;
}

namespace vemralzfse_detail {

// Any strategy other than fast or optimal is sized as hash.
uint64_t work_size(const vemralzfse_params& p) {
  if (p.strategy == VEMRALZ_STRATEGY_FAST) {
    const uint64_t h = clamp(p.fast.hash_bits, 10, 16);
    const uint64_t tables = p.fast.long_hash != 0 ? 2 : 1;
    // Two bytes per entry, with a second table of equal size for a nonzero long_hash: level -2
    // needs 2 * (2 << 14) = 65536.
    return 2 * (tables << h);
  }
  if (p.strategy == VEMRALZ_STRATEGY_OPTIMAL) return optimal_work_size(p.optimal);
  const uint64_t h = clamp(p.hash.hash_bits, 10, 16);
  const uint64_t w = clamp(p.hash.ways, 1, 64);
  // Five bytes per way and two per bucket, plus 16. Level 0 needs 5 * 65536 + 32768 + 16 = 360464.
  return 5 * (w << h) + (uint64_t{2} << h) + 16;
}

}  // namespace vemralzfse_detail

// Adds only the larger of the two needs to the state, so both must fit in one shared region, not
// side by side.
uint64_t vemralzfse_scratch_size(const vemralzfse_params* params) {
  if (params == nullptr) return 0;
  const uint64_t w = vemralzfse_detail::work_size(*params);
  const uint64_t v = params->strategy == VEMRALZ_STRATEGY_FAST ? vemralzfse_detail::kLvnRoomFast
                                                               : vemralzfse_detail::kLvnRoomDefault;
  return vemralzfse_detail::kStateBytes + (w > v ? w : v);
}

// Allows 12 bytes for each started 65536-byte piece plus 4 at the end: 65537 bytes count as two
// pieces, giving 65565. Empty input gets a flat 16, since the formula would leave just 4. The
// parameters are ignored, so the bound is the same at every level.
uint64_t vemralzfse_encode_bound(uint64_t src_size, const vemralzfse_params*) {
  if (src_size == 0) return 16;
  return src_size + 12 * ((src_size + 65535) / 65536) + 4;
}
