// Where the block writer finds the frequency-tuning settings of the optimal strategy.
#pragma once

#include <cstdint>

#include "vemra-lz/lzfse/lzfse_internal.h"

// True when the state carries a work record with symbol scratch; then *rounds and *symbols
// are its tuning_rounds and symbol_scratch.
bool vemralzfse_tuning_of(const vemralzfse_state* s, int32_t* rounds, uint8_t** symbols);
