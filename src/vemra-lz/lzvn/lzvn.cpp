// The LZVN encoder's five operations: level table, capabilities, scratch size,
// bound, and the validating dispatch to the three strategies.

#include "vemra-lz/lzvn/lzvn.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "vemra-lz/lzvn/lzvn_internal.h"
#include "vemra-lz/lzvn/lzvn_optimal.h"

namespace {

constexpr int32_t kMinLevel = -5;
constexpr int32_t kMaxLevel = 10;
constexpr int32_t kDefaultLevel = 0;

constexpr int32_t H = VEMRALZ_STRATEGY_HASH;
constexpr int32_t O = VEMRALZ_STRATEGY_OPTIMAL;
constexpr int32_t F = VEMRALZ_STRATEGY_FAST;

// One row per level from -5 to 10: strategy and its six fields.
constexpr int32_t kLevelTable[16][7] = {
    {F, 13, 6, 3, 12, 0, 0},  // -5
    {F, 14, 4, 5, 8, 0, 0},   // -4
    {F, 14, 4, 6, 4, 0, 1},   // -3
    {H, 16, 1, 0, 0, 0, 0},   // -2
    {H, 16, 2, 0, 0, 0, 0},   // -1
    {H, 16, 4, 0, 0, 0, 0},   // 0
    {H, 14, 8, 0, 0, 0, 0},   // 1
    {H, 14, 16, 0, 0, 0, 0},  // 2
    {H, 14, 32, 0, 0, 0, 0},  // 3
    {H, 14, 64, 0, 0, 0, 0},  // 4
    {H, 14, 64, 0, 0, 0, 0},  // 5
    {H, 14, 64, 0, 0, 0, 0},  // 6
    {H, 14, 64, 0, 0, 0, 0},  // 7
    {O, 16, 8, 16, 2, 0, 0},  // 8
    {O, 16, 8, 16, 4, 0, 0},  // 9
    {O, 32, 8, 16, 6, 0, 0},  // 10
};

// The optimal strategy's comparison run: hash strategy at 2^16 buckets of 4
// ways, its output at the start of the scratch and its tables behind it.
constexpr int32_t kCheckHashBits = 16;
// With 4 ways the hash strategy keeps each bucket in one 64-bit word.
constexpr int32_t kCheckWays = 4;
// Exceeds the 66084-byte encode bound of a 65536-byte input, and is a multiple of 8, so the tables
// behind it keep the alignment their 64-bit words need.
constexpr uint64_t kCheckOutput = 77824;

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Gatekeeper for run_strategy, which checks nothing itself: shifts by hash_bits and table sizes
// rely on these ranges, and rejecting unknown strategies here lets its default branch mean the
// optimal one.
bool params_valid(const vemralzvn_params& p) {
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return in(p.hash.hash_bits, 10, 16) && in(p.hash.ways, 1, 64);
    case VEMRALZ_STRATEGY_OPTIMAL:
      return in(p.optimal.depth, 1, 4096) && in(p.optimal.candidates, 1, 64) &&
             in(p.optimal.hash_bits, 10, 20) && in(p.optimal.states, 1, 32);
    case VEMRALZ_STRATEGY_FAST: {
      const auto& f = p.fast;
      // The fast encoder has hash lengths 7 and 8 only for its plain variant; with a second table
      // or look-ahead it would return 0 for them.
      const int32_t max_len = (f.long_hash != 0 || f.lazy != 0) ? 6 : 8;
      return in(f.hash_bits, 10, 16) && in(f.hash_len, 4, max_len) && in(f.skip_shift, 1, 31) &&
             in(f.max_step, 1, 64) && in(f.long_hash, 0, 1) && in(f.lazy, 0, 1);
    }
    default:
      return false;
  }
}

// Runs the strategy of `p` (validated) with `scratch` (8-byte aligned, at least
// the scratch size of `p`).
uint64_t run_strategy(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src, uint64_t src_size,
                      uint8_t* scratch, uint64_t scratch_capacity, const vemralzvn_params& p) {
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return vemralzvn_hash_encode_in(dst, dst_capacity, src, src_size, p.hash.hash_bits,
                                      p.hash.ways, scratch);
    case VEMRALZ_STRATEGY_FAST: {
      const auto& f = p.fast;
      const uint64_t entries = uint64_t{1} << f.hash_bits;
      auto* short_table = reinterpret_cast<uint16_t*>(scratch);
      // The second table follows directly: with hash_bits 14 each has 16384 entries, so it starts
      // at byte 32768 and 65536 bytes are cleared.
      uint16_t* long_table = f.long_hash != 0 ? short_table + entries : nullptr;
      // Stale entries could point past this input. Zero is a usable position, since candidates are
      // confirmed by comparing bytes.
      std::memset(short_table, 0, 2 * entries * (f.long_hash != 0 ? 2 : 1));
      return vemralzvn_fast_encode(dst, dst_capacity, src, src_size, f.hash_bits, f.hash_len,
                                   f.skip_shift, f.max_step, f.long_hash, f.lazy, short_table,
                                   long_table);
    }
    default: {
      uint64_t best = vemralzvn_optimal_strategy(dst, dst_capacity, src, src_size, &p, scratch,
                                                 scratch_capacity);
      // The optimal work area is no longer needed: the comparison run writes
      // its stream at the start of the scratch, its tables behind that.
      const uint64_t check = vemralzvn_hash_encode_in(
          scratch, kCheckOutput, src, src_size, kCheckHashBits, kCheckWays, scratch + kCheckOutput);
      // The check run is limited by its own area, not by dst, so its size must be tested against
      // dst_capacity before the copy. A tie keeps the optimal stream already in dst; with best
      // 900, check 880 and capacity 1000, the 880 bytes replace it.
      if (check != 0 && check <= dst_capacity && (best == 0 || check < best)) {
        std::memcpy(dst, scratch, check);
        best = check;
      }
      return best;
    }
  }
}

}  // namespace

int32_t vemralzvn_params_for_level(int32_t level, vemralzvn_params* out) {
  if (out == nullptr) return INT32_MIN;
  const int32_t l = clamp(level, kMinLevel, kMaxLevel);
  // Shifts the level to a row index: -5 gives row 0, 0 gives row 5, and a request for 12 is
  // clamped to 10 and gives row 15.
  const int32_t* row = kLevelTable[l - kMinLevel];
  out->strategy = row[0];
  // Fills the union through its array view, so the table columns must follow the declaration order
  // of each strategy's struct. For level 8, field[0] = 16 is read back as optimal.depth.
  for (int i = 0; i < 6; ++i) out->field[i] = row[i + 1];
  return l;
}

// The values are positional, in the declaration order of vemralzvn_caps; a field inserted there
// shifts every later value here. The ranges repeat those in params_valid and must change with
// them.
vemralzvn_caps* vemralzvn_get_capabilities(vemralzvn_caps* caps) {
  *caps = vemralzvn_caps{kMinLevel, kMaxLevel, kDefaultLevel,
                         10,        16,        1,
                         64,  // hash
                         1,         4096,      1,
                         64,        10,        20,
                         1,         32,  // optimal
                         10,        16,        4,
                         8,         1,         31,
                         1,         64,        0,
                         1,         0,         1};  // fast
  return caps;
}

// Must agree with the layout run_strategy uses. Clamping keeps the shifts defined for unvalidated
// fields; a size returned here does not mean that the encoder accepts the parameters.
uint64_t vemralzvn_scratch_size(const vemralzvn_params* params) {
  if (params == nullptr) return 0;
  const vemralzvn_params& p = *params;
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return vemralzvn_hash_tables_size(clamp(p.hash.hash_bits, 10, 16), clamp(p.hash.ways, 1, 64));
    case VEMRALZ_STRATEGY_FAST: {
      // Bytes of one table of 16-bit entries: hash_bits 13 gives 16384.
      const uint64_t table = uint64_t{2} << clamp(p.fast.hash_bits, 10, 16);
      return p.fast.long_hash != 0 ? 2 * table : table;
    }
    // Also covers unknown strategy values. Even the smallest result, 4657424 bytes, leaves room
    // for the comparison run's output and tables.
    default: {
      uint64_t g = static_cast<uint64_t>(clamp(p.optimal.candidates, 1, 64));
      // The smaller of depth and candidates sets the per-position share; a depth below 1 is
      // ignored. Level 8 has depth 16, candidates 8, hash_bits 16 and states 2, so g is 8 and the
      // total is 4194304 + 262144 + 4194368 + 2031856 = 10682672.
      if (p.optimal.depth >= 1 && static_cast<uint64_t>(p.optimal.depth) < g) {
        g = static_cast<uint64_t>(p.optimal.depth);
      }
      const uint64_t s = static_cast<uint64_t>(clamp(p.optimal.states, 1, 32));
      const uint64_t heads = uint64_t{4} << clamp(p.optimal.hash_bits, 10, 20);
      return 524288 * g + heads + 2097184 * s + 2031856;
    }
  }
}

uint64_t vemralzvn_encode_bound(uint64_t src_size) {
  // Two opcode bytes for each full 271-byte literal run. For 65536 input bytes that is 241 runs,
  // so 482, and the bound becomes 65536 + 482 + 2 + 64 = 66084.
  const uint64_t runs = src_size == 0 ? 2 : 2 * (src_size / 271);
  return src_size + runs + 2 * ((src_size + 65535) / 65536) + 64;
}

uint64_t vemralzvn_encode_literals(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                   uint64_t src_size) {
  if (dst_capacity < vemralzvn_end_size || dst == nullptr || src == nullptr) return 0;
  uint8_t* out = dst;
  // Holds back the end opcode's bytes; the capacity test above keeps this pointer from falling
  // before dst.
  const uint8_t* limit = dst + dst_capacity - vemralzvn_end_size;
  if (!vemralzvn_emit_literals(out, limit, src, src_size)) return 0;
  // Literals ending exactly at the limit are refused too, so the capacity must exceed the finished
  // stream by at least one byte.
  if (out >= limit) return 0;
  vemralzvn_write_end(out);
  return static_cast<uint64_t>(out - dst) + vemralzvn_end_size;
}

uint64_t vemralzvn_encode_buffer_advanced(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                          uint64_t src_size, void* scratch,
                                          uint64_t scratch_capacity,
                                          const vemralzvn_params* params) {
  if (params == nullptr || !params_valid(*params)) return 0;
  // The strategies store positions in 16-bit table entries, so larger inputs cannot be
  // represented.
  if (src_size > vemralzvn_max_input) return 0;
  const uint64_t need = vemralzvn_scratch_size(params);
  // Stays null when the caller supplies scratch, so the single free below is then a no-op and
  // never touches the caller's memory.
  void* own = nullptr;
  if (scratch != nullptr) {
    // The tables are read as 16-, 32- and 64-bit words.
    if (scratch_capacity < need || reinterpret_cast<uintptr_t>(scratch) % 8 != 0) return 0;
  } else {
    own = std::malloc(need);
    if (own == nullptr) return 0;
    scratch = own;
    scratch_capacity = need;
  }
  uint64_t result = run_strategy(dst, dst_capacity, src, src_size, static_cast<uint8_t*>(scratch),
                                 scratch_capacity, *params);
  std::free(own);

  // The literal-only form replaces a failed or longer result. Its capacity
  // need is checked first: a partial write would destroy the result in dst.
  const uint64_t literal_total = vemralzvn_literal_size(src_size) + vemralzvn_end_size;
  // On a tie the strategy's stream stays.
  if ((result == 0 || literal_total < result) &&
      dst_capacity >= vemralzvn_literal_capacity(src_size)) {
    result = vemralzvn_encode_literals(dst, dst_capacity, src, src_size);
  }
  return result;
}
