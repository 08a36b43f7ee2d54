#pragma once
// Work record of the LZFSE optimal strategy and the binary-tree match finder
// that fills its candidate lists. The LZVN optimal strategy shares the finder
// through vemralz_bintree_find with its own limits.

#include <cstdint>

// One literal-run state of the optimal parse.
struct vemralzfse_parse_state {
  int32_t cost;     // parse cost up to here, the open run's L symbol included
  int32_t dist;     // distance of the last match before the open run; 0 for none
  int16_t run;      // literals in the open run, 1..315
  int8_t key;       // L symbol of `run`, 1..19
  int8_t pred_key;  // key of the state one position earlier; 0 for its match-ended state
};
static_assert(sizeof(vemralzfse_parse_state) == 12);

struct vemralzfse_optimal_work {
  int32_t depth;          // tree nodes visited per searched position
  int32_t passes;         // most passes of the first parse
  int32_t states;         // literal-run states kept per position
  int32_t match_penalty;  // cost added to every match, 1/256 bit
  int32_t candidates;     // candidates kept per position, 1..64, at most depth
  int32_t reparse;        // 1: parse every block again with its own statistics
  int32_t tuning_rounds;  // read by the block writer
  int32_t seq_capacity;   // most steps of one parse
  int32_t max_blocks;     // most blocks after splitting
  int32_t hash_bits;      // log2 of the head table, 10..20

  // The candidates of position p are slots cand_start[p] .. cand_start[p] + cand_count[p] - 1,
  // one position's after the other's: a chunk averages one or two, and the parse passes then
  // read a few bytes per position instead of the candidates' whole room.
  uint32_t* cand_len;    // 65536 x candidates: length in bits 0-15, D symbol in bits 16-23
  uint32_t* cand_dist;   // 65536 x candidates
  uint32_t* cand_start;  // 65537
  int32_t* tree;         // 65536 pairs (smaller, larger) of 16-bit links; 0xFFFF is no link
  int32_t* heads;        // 2^hash_bits newest positions, 16 bits each; 0xFFFF is empty
  uint16_t* cand_count;  // 65536

  int32_t lit_cost[256];
  int32_t l_cost[20];
  int32_t m_cost[20];
  int32_t d_cost[64];

  int32_t state_capacity;
  uint8_t* row_count;            // 65537
  vemralzfse_parse_state* rows;  // 65537 x state_capacity
  // The cheapest match ending at each position, as one key: cost in the high half, and below
  // it the match's start position times 128 plus its slot (0 the repeat, i + 1 candidate i).
  // Keys grow with the order in which the parse tries matches, so the smallest key is the
  // cheapest match and, among equal costs, the first one tried; its length is the distance
  // between the two positions, its distance comes from the slot.
  int32_t* rep_dist;  // 65537: the repeat distance tried at each position
  uint64_t* end_key;  // 65537, over two arrays' room

  uint32_t* cur_l;
  uint32_t* cur_m;
  uint32_t* cur_d;
  int32_t cur_count;
  uint32_t* best_l;
  uint32_t* best_m;
  uint32_t* best_d;
  int32_t best_count;

  uint32_t pass_l_hist[20];
  uint32_t pass_m_hist[20];
  uint32_t pass_d_hist[64];
  uint32_t pass_lit_hist[256];

  int64_t* prefix_pos;    // 32770
  int32_t* split_points;  // max_blocks

  uint32_t split_hist_a_l[20];
  uint32_t split_hist_a_m[20];
  uint32_t split_hist_a_d[64];
  uint32_t split_hist_a_lit[256];
  uint32_t split_hist_b_l[20];
  uint32_t split_hist_b_m[20];
  uint32_t split_hist_b_d[64];
  uint32_t split_hist_b_lit[256];

  uint8_t* symbol_scratch;  // 3 x 10000 bytes for the block writer's tuning; null without tuning

  uint32_t* back_m;  // 32769 each
  uint32_t* back_d;
  uint32_t* back_l;

  // log2(f / 1024) for f = 0..1024 (entry 0 unused): a process-wide table, set per encode.
  const double* log2_table;
};

// Limits of one match-finder run.
struct vemralz_bintree_config {
  int32_t depth;       // tree nodes visited per searched position
  int32_t candidates;  // kept per position (stride of cand_len / cand_dist)
  int32_t hash_bits;   // head table size before the effective-size reduction
  bool lzvn;           // LZVN limits (all positions, reach into the zero padding, 64 KiB window)
};

// Fills cand_len, cand_dist and cand_count for every position of in[0, n).
// LZFSE limits: positions 0..n-9, matches stop 8 bytes before the end, lengths
// capped at 2359, distances below 262140, D symbol packed into cand_len.
// LZVN limits: every position, comparisons may run 16 bytes past n into zero
// padding (the caller guarantees 32 readable bytes there), lengths capped at
// n - p, distances below 65536, cand_len holds the bare length.
void vemralz_bintree_find(const vemralz_bintree_config& cfg, const uint8_t* in, int64_t n,
                          uint32_t* cand_len, uint32_t* cand_dist, int32_t* tree, int32_t* heads,
                          uint16_t* cand_count);

// The LZFSE optimal strategy's match finding over the whole chunk, into the work record's
// packed lists (cand_start).
void vemralzfse_optimal_find_matches(vemralzfse_optimal_work* work, const uint8_t* in, int64_t n);
