#pragma once
// Cost model of the LZFSE optimal parse: symbol statistics to per-symbol costs
// (1/256 bit), the estimated coded size of a run of steps as one block, and the
// search for block boundaries that lower the summed estimate.

#include <cstdint>

#include "vemra-lz/lzfse/lzfse_bintree.h"

struct vemralzfse_state;

// Symbols of L (0..315), M (0..2359) and D (0..262139) values, inline for the
// parse loops.
inline uint32_t vemralzfse_opt_l_symbol(uint32_t l) {
  return l < 16 ? l : l < 20 ? 16 : l < 28 ? 17 : l < 60 ? 18 : 19;
}
inline uint32_t vemralzfse_opt_m_symbol(uint32_t m) {
  return m < 16 ? m : m < 24 ? 16 : m < 56 ? 17 : m < 312 ? 18 : 19;
}
inline uint32_t vemralzfse_opt_d_symbol(uint32_t d) {
  const uint32_t t = d + 4;
  const uint32_t k = 31 - uint32_t(__builtin_clz(t));
  return 4 * (k - 2) + ((t >> (k - 2)) & 3);
}

// One histogram set: counts of L, M and D symbols and of literal bytes.
struct vemralzfse_hist_set {
  uint32_t* l;    // 20
  uint32_t* m;    // 20
  uint32_t* d;    // 64
  uint32_t* lit;  // 256
};

// Points work->log2_table at the log2 table; must run before any routine below.
void vemralzfse_fill_log2_table(vemralzfse_optimal_work* work);

// Adds the counts of steps [first, last) to `h` (not cleared here). The first
// step starts at input offset `pos`; the previous distance starts at 0, so the
// first match of the run is never a repeat. Literal runs longer than 315 are
// counted as the block writer splits them. Returns the number of literal bytes.
uint64_t vemralzfse_count_steps(const uint8_t* input, int64_t pos, const uint32_t* l,
                                const uint32_t* m, const uint32_t* d, int32_t first, int32_t last,
                                const vemralzfse_hist_set& h);

// Turns the counts into lit_cost, l_cost, m_cost and d_cost of `work` and
// returns the estimated payload size in bits.
double vemralzfse_symbol_costs(vemralzfse_optimal_work* work, const uint32_t* l_counts,
                               const uint32_t* m_counts, const uint32_t* d_counts,
                               const uint32_t* lit_counts);

// Estimated size in bits of steps [first, last) of the kept parse written as
// one block, header and literal padding included. `h` is cleared and filled.
double vemralzfse_range_cost(const uint8_t* input, const vemralzfse_optimal_work* work,
                             int32_t first, int32_t last, const vemralzfse_hist_set& h);

// Appends split points (step indices where a new block begins) for steps
// [first, end) of the kept parse, at most max_blocks - 1 in all; `*count` is
// raised. Needs work->prefix_pos filled. Points come in search order.
void vemralzfse_split_blocks(const vemralzfse_state* state, vemralzfse_optimal_work* work,
                             int32_t first, int32_t end, int32_t max_blocks, int32_t* points,
                             int32_t* count);
