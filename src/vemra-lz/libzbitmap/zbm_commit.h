// Block commit shared by the strategies: literal writer, top-12 token selection, code map,
// periods and bitmaps, run-coded code nibbles, trailer, and the trial size that measures a parse
// without writing it. Each writer answers 0 or kZbmStore when the block would not fit.
#pragma once

#include <cstdint>

#include "vemra-lz/libzbitmap/zbm_state.h"

std::int32_t zbm_write_literals(zbm_state* s, const std::uint8_t* block, std::int32_t literals);
std::int32_t zbm_commit_block(zbm_state* s, std::uint8_t* block_start);
void zbm_select_top_tokens(zbm_state* s);
void zbm_build_code_map(zbm_state* s);
std::int32_t zbm_write_codes(zbm_state* s);
std::int32_t zbm_write_trailer(zbm_state* s);
std::uint64_t zbm_trial_size(zbm_state* s, std::int32_t literals);
