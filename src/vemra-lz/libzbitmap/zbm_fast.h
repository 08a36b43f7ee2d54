// Row loop of the fast strategy (the block callback itself is declared with the other
// strategies).
#pragma once

#include <cstdint>

#include "vemra-lz/libzbitmap/zbm_state.h"

// Decides the rows that have 16 input bytes from their start, appending their literal bytes at
// *literal_io and their new-period bytes at *period_io (both areas need 8 bytes of slack) and
// advancing both cursors. `ways` picks the number of hash probes per searched row (1, 2, 4, else
// 8).
void zbm_fast_rows(zbm_state* s, std::uint8_t** literal_io, std::uint8_t** period_io);
