// The greedy row parse shared by the row-search strategies: block set-up with the hash
// generations, the scan kernel call, and the tail rows that the kernels leave.
#pragma once

#include <cstdint>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_state.h"

inline constexpr std::uint32_t kZbmHashMul = 0x9E3779B1u;
inline constexpr std::uint32_t kZbmNoToken = 0xFFFFFFFFu;

// Parses the block at `block` (= the block's input) into rows; answers the block's literal
// count, or a negative value when the stream's first block is shorter than its fixed first row.
std::int32_t zbm_parse_block(zbm_state* s, const std::uint8_t* block);

// Steps of the parse before the scan kernel: resets the block's rows, sizes the hash tables,
// starts a new generation when needed and records the stream's fixed first row. Returns false
// when that first row does not fit.
bool zbm_parse_begin(zbm_state* s, const std::uint8_t* block, std::uint32_t* prev_token,
                     std::uint32_t* run);

// Decides and commits the rows from block_pos to the end of the block one at a time.
void zbm_parse_tail(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// Inserts the stream positions [from, to) into the hash tables.
void zbm_hash_insert(zbm_state* s, std::uint64_t from, std::uint64_t to);

// Sum of the literal bits of the block's recorded rows.
std::int32_t zbm_count_literals(const zbm_state* s);

// Little-endian hash keys of a position (the main key skips byte 2, the sparse key takes every
// other byte).
inline std::uint32_t zbm_main_key(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[3]) << 16 | static_cast<std::uint32_t>(p[4]) << 24;
}
inline std::uint32_t zbm_sparse_key(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[4]) << 16 | static_cast<std::uint32_t>(p[6]) << 24;
}

// Moves `period` to the front of the first `entries` recent periods (it is known to differ from
// entry 0).
inline void zbm_recent_to_front(std::uint16_t* recent, std::uint16_t period, int entries) {
  if (entries == 4) {
    // The four entries as one word: lanes 1 .. k take lanes 0 .. k - 1, where k is where the
    // period was found (3 when it was not), and lane 0 the period. Done in registers, this is no
    // call to a library move.
    std::uint64_t w;
    std::memcpy(&w, recent, 8);
    const std::uint32_t k = recent[1] == period ? 1 : (recent[2] == period ? 2 : 3);
    constexpr std::uint64_t kMoved[4] = {0, 0x00000000FFFF0000ull, 0x0000FFFFFFFF0000ull,
                                         0xFFFFFFFFFFFF0000ull};
    const std::uint64_t moved = kMoved[k];
    w = (w & ~moved & ~std::uint64_t{0xFFFF}) | (w << 16 & moved) | period;
    std::memcpy(recent, &w, 8);
    return;
  }
  int k = 1;
  while (k < entries - 1 && recent[k] != period) ++k;
  for (; k > 0; --k) recent[k] = recent[k - 1];
  recent[0] = period;
}
