// Block callbacks of the four LZBITMAP strategies and the collect scan kernels. The default
// strategy lives with the greedy parse (zbm_parse.cpp); the fast, append and beam strategies and
// the collect kernels are modules of their own (zbm_fast*, zbm_append*, zbm_beam*, zbm_collect*).
#pragma once

#include <cstdint>

#include "vemra-lz/libzbitmap/zbm_state.h"

std::int32_t zbm_strategy_default(zbm_state* s);  // strategy 3
std::int32_t zbm_strategy_fast(zbm_state* s);     // strategy 5
std::int32_t zbm_strategy_append(zbm_state* s);   // strategy 2
std::int32_t zbm_strategy_beam(zbm_state* s);     // strategy 4

// Collect kernels, one per bucket width; same contract as the wide scan kernels, plus the
// per-row candidate lists (candidate_periods, candidate_counts).
void zbm_scan_rows_collect_1(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_collect_2(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_collect_4(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_collect_8(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_collect_16(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// The block callback for a strategy value (the default strategy for any unknown value).
zbm_block_fn zbm_select_strategy(std::int32_t strategy);
