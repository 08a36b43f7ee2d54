// The collect parse of the searching strategies: a greedy parse of the block through the collect
// kernels that leaves a candidate list for every row.
#pragma once

#include <cstdint>

#include "vemra-lz/libzbitmap/zbm_state.h"

// Clears the candidate counts, runs the block parse with `collect` set and answers its result
// (the literal count, negative when the stream's first block is too short). Every row from the
// first one after the stream's fixed row then has a list of at least one period: the period in
// force before it.
std::int32_t zbm_collect_parse(zbm_state* s, const std::uint8_t* block);
