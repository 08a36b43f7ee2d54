#pragma once
// Optimal strategy of the LZVN encoder (levels 8 to 10): candidates from the
// binary-tree match finder, steps chosen by dynamic programming over the exact
// output bytes of each opcode sequence, and the stream written with the
// shared opcode rules. A stream is returned only when its length equals the
// length the parse predicted.
//
// vemralzvn_encode_buffer_advanced calls vemralzvn_optimal_strategy after it
// has validated `params` and checked the scratch; afterwards it runs the hash
// strategy for comparison in the same scratch area, so the work area need not
// survive the call.

#include <cstdint>

struct vemralzvn_params;

struct vemralzvn_optimal_work {
  int32_t depth;         // tree nodes visited per searched position
  int32_t candidates;    // kept per position, 1..64, at most depth
  int32_t seq_capacity;  // most steps of a parse
  int32_t hash_bits;     // 10..20
  uint32_t* cand_len;    // 65536 x candidates
  uint32_t* cand_dist;   // 65536 x candidates
  int32_t* heads;        // 2^hash_bits
  int32_t* tree;         // 65536 pairs (smaller, larger)
  uint16_t* cand_count;  // 65536
  uint32_t* seq_l;       // chosen steps in stream order, 32769 each
  uint32_t* seq_m;
  uint32_t* seq_d;
  int32_t seq_count;
  uint32_t* back_m;  // steps as the backtrack collects them, last first
  uint32_t* back_d;
  uint32_t* back_l;
};

// One parse state; the key of a state is (lits, dist).
struct vemralzvn_parse_state {
  int32_t cost;          // output bytes of everything before this position
  int32_t lits;          // literals since the last match, not yet written
  int32_t dist;          // distance of the last match; 0 before the first
  int32_t match_len;     // length of the match ending here; 0 for a literal state
  int32_t match_dist;    // its distance
  int32_t src_index;     // index of the state the match was taken from; -1 for a literal state
  int32_t anchor_pos;    // position of the match state that ended the last match on this path
  int32_t anchor_index;  // its index within that position
};

struct vemralzvn_optimal_dp {
  int32_t states;                      // kept per position, 1..32
  int32_t* state_count;                // 65538
  int32_t* worst_cost;                 // 65538: largest cost of a full position, else INT32_MAX
  vemralzvn_parse_state* state_table;  // states x 65537
};

// Encodes src (src_size <= 65536) into dst with the optimal parse. `scratch` is
// 8-byte aligned and holds at least vemralzvn_scratch_size(params) bytes: the
// strategy lays its work area out there, including a copy of the input followed
// by 32 zero bytes. Returns the length of a complete stream ending with the
// end-of-stream opcode, or 0 (dst is then to be ignored).
uint64_t vemralzvn_optimal_strategy(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                    uint64_t src_size, const vemralzvn_params* params,
                                    void* scratch, uint64_t scratch_capacity);

// The strategy over a prepared work area. `input` must be followed by at least
// 32 readable zero bytes. Bytes written, or 0.
uint64_t vemralzvn_optimal_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* input,
                                  uint64_t n, vemralzvn_optimal_work* work,
                                  vemralzvn_optimal_dp* dp);

// base + the continuation-opcode bytes of x further match bytes.
void vemralzvn_literal_run_cost(int32_t x, int32_t base, int32_t* out);
