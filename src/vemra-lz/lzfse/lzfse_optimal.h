#pragma once
// Optimal-parse strategy of the LZFSE encoder (levels 6 to 11).
//
// The encoder core lays the work area out behind the state with
// vemralzfse_optimal_setup, stores the returned record in the state's
// `optimal_work`, then calls vemralzfse_optimal_encode and, on 0,
// vemralzfse_finish.

#include <cstdint>

#include "vemra-lz/lzfse/lzfse_bintree.h"

struct vemralzfse_state;
struct vemralzfse_params;

// Bytes of work area the optimal strategy needs for `params` (fields are
// clamped, never validated); 0 for a null pointer.
uint64_t vemralzfse_optimal_work_size(const vemralzfse_params* params);

// Lays the work record and its arrays out at `area` (8-byte aligned, at least
// vemralzfse_optimal_work_size bytes) and sets its scalar fields from
// `params`. Returns the record, which lies at `area`.
vemralzfse_optimal_work* vemralzfse_optimal_setup(void* area, const vemralzfse_params* params);

// Runs the optimal strategy over the state's whole input.
// 0: every step pushed, last block left pending for vemralzfse_finish.
// -2: a parse overflowed or the output filled. -3: no work record.
int32_t vemralzfse_optimal_encode(vemralzfse_state* state);

// Parses input bytes [start, end) (matches begin only below `limit`) into
// work->best_*, reading the match finder's packed candidate lists. A nonzero
// `reparse` makes one pass. With all four histograms null the parse derives
// its first statistics from a greedy parse. 1: parse kept; 0: too many steps.
int32_t vemralzfse_optimal_parse(vemralzfse_state* state, vemralzfse_optimal_work* work,
                                 int64_t start, int64_t end, int64_t limit, int32_t reparse,
                                 const uint32_t* l_hist, const uint32_t* m_hist,
                                 const uint32_t* d_hist, const uint32_t* lit_hist);
