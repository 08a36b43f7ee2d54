// In-house LZFSE encoder: one buffer of at most 65536 bytes into one complete LZFSE stream.
//
// Five operations, like every in-house encoder: parameters for a level, capabilities, scratch
// size, output bound, encode one buffer. The encode works only in caller memory when scratch is
// given (it allocates nothing then) and answers the written size, 0 for every failure.
#pragma once

#include <cstdint>

#ifndef VEMRALZ_STRATEGY_HASH
#define VEMRALZ_STRATEGY_HASH 0
#endif
#ifndef VEMRALZ_STRATEGY_OPTIMAL
#define VEMRALZ_STRATEGY_OPTIMAL 1
#endif
#ifndef VEMRALZ_STRATEGY_FAST
#define VEMRALZ_STRATEGY_FAST 2
#endif

// Fields 1..9 of a parameter set, as each strategy names them.
struct vemralzfse_hash_fields {
  int32_t hash_bits;   // log2 of the bucket count
  int32_t ways;        // positions kept per bucket
  int32_t lazy_steps;  // following positions that may fail to improve before a match is taken
  int32_t unused[6];
};

struct vemralzfse_optimal_fields {
  int32_t depth;          // match-finder tree nodes visited per position
  int32_t passes;         // most parse passes
  int32_t reparse;        // 1: parse every split block again with its own statistics
  int32_t max_blocks;     // most compressed blocks after splitting
  int32_t hash_bits;      // log2 of the match finder's head table
  int32_t candidates;     // matches kept per position
  int32_t match_penalty;  // cost added to every match, 1/256 bit
  int32_t states;         // parse states kept per position
  int32_t tuning_rounds;  // rounds of exact frequency tuning in the block writer (0 = none)
};

struct vemralzfse_fast_fields {
  int32_t hash_bits;   // log2 of the entries of each position table
  int32_t hash_len;    // bytes hashed for the short table
  int32_t skip_shift;  // the miss step grows by one every 2^skip_shift pending literals
  int32_t max_step;    // largest miss step
  int32_t long_hash;   // 1: a second table hashed on 8 bytes
  int32_t lazy;        // 1: look one or two positions ahead for a longer match
  int32_t unused[3];
};

// Ten signed 32-bit integers: the strategy, then nine fields whose meaning depends on it.
// Fields a strategy does not use are 0 in the level table and ignored.
struct vemralzfse_params {
  int32_t strategy;
  union {
    int32_t field[9];
    vemralzfse_hash_fields hash;
    vemralzfse_optimal_fields optimal;
    vemralzfse_fast_fields fast;
  };
};
static_assert(sizeof(vemralzfse_params) == 10 * sizeof(int32_t));

struct vemralzfse_range {
  int32_t min;
  int32_t max;
};

// 39 signed 32-bit integers: the level range, the default level and the accepted range of every
// field (optimal fields, then hash, then fast, each in field order). Not expressed here: hash_len
// may be at most 6 when long_hash or lazy is set.
struct vemralzfse_caps {
  int32_t min_level;
  int32_t max_level;
  int32_t default_level;
  vemralzfse_range optimal_depth;
  vemralzfse_range optimal_passes;
  vemralzfse_range optimal_reparse;
  vemralzfse_range optimal_max_blocks;
  vemralzfse_range optimal_hash_bits;
  vemralzfse_range optimal_candidates;
  vemralzfse_range optimal_match_penalty;
  vemralzfse_range optimal_states;
  vemralzfse_range optimal_tuning_rounds;
  vemralzfse_range hash_hash_bits;
  vemralzfse_range hash_ways;
  vemralzfse_range hash_lazy_steps;
  vemralzfse_range fast_hash_bits;
  vemralzfse_range fast_hash_len;
  vemralzfse_range fast_skip_shift;
  vemralzfse_range fast_max_step;
  vemralzfse_range fast_long_hash;
  vemralzfse_range fast_lazy;
};
static_assert(sizeof(vemralzfse_caps) == 39 * sizeof(int32_t));

// Copies the row of `level` clamped to -5..11 into *out and returns the clamped level;
// INT32_MIN and nothing written when out is null.
int32_t vemralzfse_params_for_level(int32_t level, vemralzfse_params* out);

// Fills all 39 values and returns out (which must point to a record).
vemralzfse_caps* vemralzfse_get_capabilities(vemralzfse_caps* out);

// Scratch bytes the encode needs for this parameter set (fields clamped, not validated);
// 0 for a null pointer.
uint64_t vemralzfse_scratch_size(const vemralzfse_params* params);

// Largest output of the encode for an input of src_size bytes, whatever the parameters:
// n + 12 * ceil(n / 65536) + 4, and 16 for n = 0.
uint64_t vemralzfse_encode_bound(uint64_t src_size, const vemralzfse_params* params);

// Encodes src into dst; answers the bytes written, 0 on any failure. `scratch`, when given, must
// be 8-byte aligned and hold vemralzfse_scratch_size(params) bytes; with a null scratch the call
// allocates its own and frees it before returning. Bytes of dst beyond the answer may have been
// written, never bytes at or beyond dst + dst_capacity.
uint64_t vemralzfse_encode_buffer_advanced(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                           uint64_t src_size, void* scratch,
                                           uint64_t scratch_capacity,
                                           const vemralzfse_params* params);
