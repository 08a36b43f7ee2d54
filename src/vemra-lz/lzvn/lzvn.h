#pragma once
// In-house LZVN encoder: one buffer of at most 65536 bytes into a complete LZVN
// stream (opcodes closed by the 8-byte end-of-stream opcode).
//
// Five operations: parameters for a level, capabilities, scratch size, output
// bound, encode one buffer. Plain functions over caller buffers; with scratch
// given nothing is allocated; every failure is a written size of 0.

#include <cstdint>

// Strategy values shared with the LZFSE encoder's parameter record.
#ifndef VEMRALZ_STRATEGY_HASH
#define VEMRALZ_STRATEGY_HASH 0
#endif
#ifndef VEMRALZ_STRATEGY_OPTIMAL
#define VEMRALZ_STRATEGY_OPTIMAL 1
#endif
#ifndef VEMRALZ_STRATEGY_FAST
#define VEMRALZ_STRATEGY_FAST 2
#endif

// Seven signed 32-bit fields: `strategy`, then six whose meaning depends on it.
// Fields a strategy ignores are 0 in the level table.
struct vemralzvn_params {
  int32_t strategy;
  union {
    int32_t field[6];
    struct {
      int32_t hash_bits;  // 10..16: log2 of the bucket count
      int32_t ways;       // 1..64: slots per bucket
      int32_t unused[4];
    } hash;
    struct {
      int32_t depth;       // 1..4096: tree nodes visited per position
      int32_t candidates;  // 1..64: candidates kept per position
      int32_t hash_bits;   // 10..20
      int32_t states;      // 1..32: parse states kept per position
      int32_t unused[2];
    } optimal;
    struct {
      int32_t hash_bits;   // 10..16: log2 of each table's entries
      int32_t hash_len;    // 4..8 (at most 6 with long_hash or lazy)
      int32_t skip_shift;  // 1..31
      int32_t max_step;    // 1..64
      int32_t long_hash;   // 0..1: second table hashed on 8 bytes
      int32_t lazy;        // 0..1: look one or two positions ahead
    } fast;
  };
};
static_assert(sizeof(vemralzvn_params) == 28);

// Level range and the (minimum, maximum) of every parameter, 27 fields.
// The rule "hash_len at most 6 with long_hash or lazy" is not expressed here.
struct vemralzvn_caps {
  int32_t min_level;      // -5
  int32_t max_level;      // 10
  int32_t default_level;  // 0
  int32_t hash_hash_bits_min, hash_hash_bits_max;
  int32_t hash_ways_min, hash_ways_max;
  int32_t optimal_depth_min, optimal_depth_max;
  int32_t optimal_candidates_min, optimal_candidates_max;
  int32_t optimal_hash_bits_min, optimal_hash_bits_max;
  int32_t optimal_states_min, optimal_states_max;
  int32_t fast_hash_bits_min, fast_hash_bits_max;
  int32_t fast_hash_len_min, fast_hash_len_max;
  int32_t fast_skip_shift_min, fast_skip_shift_max;
  int32_t fast_max_step_min, fast_max_step_max;
  int32_t fast_long_hash_min, fast_long_hash_max;
  int32_t fast_lazy_min, fast_lazy_max;
};
static_assert(sizeof(vemralzvn_caps) == 27 * 4);

// Copies the table row of `level` clamped to -5..10 into `out` and returns the
// clamped level. With `out` null: INT32_MIN, nothing written.
int32_t vemralzvn_params_for_level(int32_t level, vemralzvn_params* out);

// Fills `caps` and returns it.
vemralzvn_caps* vemralzvn_get_capabilities(vemralzvn_caps* caps);

// Scratch bytes that vemralzvn_encode_buffer_advanced needs for `params`
// (out-of-range fields are clamped for the computation); 0 for null.
uint64_t vemralzvn_scratch_size(const vemralzvn_params* params);

// Output capacity that always leaves room for the literal-only form.
uint64_t vemralzvn_encode_bound(uint64_t src_size);

// Encodes src into dst; returns the bytes written (ending with the
// end-of-stream opcode) or 0. Nothing is written at or beyond
// dst + dst_capacity. `scratch`, when given, must be 8-byte aligned and hold at
// least vemralzvn_scratch_size(params) bytes; when null the call allocates and
// frees its own.
uint64_t vemralzvn_encode_buffer_advanced(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                          uint64_t src_size, void* scratch,
                                          uint64_t scratch_capacity,
                                          const vemralzvn_params* params);
