// Shared by the append and beam strategies: the row bitmap and the rebuild of
// a block's rows from a chosen period per row.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_state.h"

// Bitmap of the w (1 to 8) bytes at row against the bytes `period` earlier.
inline std::uint32_t zbm_row_bitmap(const std::uint8_t* row, std::uint32_t period,
                                    std::uint32_t w) {
  if (w == 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, row, 8);
    std::memcpy(&b, row - period, 8);
    const std::uint64_t x = a ^ b;
    // Bit 7 of each byte set when the byte is non-zero, then gathered.
    const std::uint64_t hi = 0x8080808080808080ull;
    const std::uint64_t nz = (((x & ~hi) + ~hi) | x) & hi;
    return static_cast<std::uint32_t>(_pext_u64(nz, hi));
  }
  std::uint32_t bitmap = 0;
  for (std::uint32_t j = 0; j < w; ++j) bitmap |= (row[j] != (row - period)[j] ? 1u : 0u) << j;
  return bitmap;
}

// Rebuilds the block's rows from path_periods (rows from `first`; row 0 is the stream's fixed
// row when first is 1): tokens, periods, counts. Answers the literal count. A period below 8
// stops the process.
std::int32_t zbm_append_new_bitmap(zbm_state* s, std::int32_t first);
