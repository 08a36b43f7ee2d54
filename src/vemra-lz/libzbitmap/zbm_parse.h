// The greedy row parse shared by the row-search strategies: block set-up with the hash
// generations, the scan kernel call, and the tail rows that the kernels leave.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_state.h"

inline constexpr std::uint32_t kZbmHashMul = 0x9E3779B1u;
inline constexpr std::uint32_t kZbmNoToken = 0xFFFFFFFFu;

// The way within each bucket that a row's eight positions are entered in: taken from the row
// number's hash, so that neighbouring rows spread over the ways.
template <unsigned kWays>
constexpr std::uint32_t zbm_row_slot(std::int64_t pos) {
  const std::uint32_t row_hash = static_cast<std::uint32_t>(pos >> 3) * kZbmHashMul;
  if constexpr (kWays == 1) {
    return 0;
  } else if constexpr (kWays == 2) {
    return row_hash >> 30 & 1;
  } else if constexpr (kWays == 4) {
    return row_hash >> 30;
  } else if constexpr (kWays == 8) {
    return row_hash >> 28 & 7;
  } else {
    return row_hash >> 28;
  }
}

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

// Moves `period` (known to differ from entry 0) to the front of the first `entries` (4 or 8) of
// the eight recent periods held in a vector, as zbm_recent_to_front below does: lanes 1 .. k take
// lanes 0 .. k - 1, where k is the period's lane among 1 .. entries - 2 (entries - 1 when it is
// not there), and lane 0 the period. A loop that keeps the periods in a register thus never
// waits for them to come back from memory.
inline __m128i zbm_recent_to_front_v(__m128i v, std::uint16_t period, int entries) {
  const std::uint32_t lanes = entries == 8 ? 0x3FFC : 0x003C;  // bytes of lanes 1 .. entries - 2
  const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(
                         _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(period))))) &
                     lanes;
  const std::uint32_t k = found != 0 ? static_cast<std::uint32_t>(__builtin_ctz(found)) / 2
                                     : static_cast<std::uint32_t>(entries - 1);
  const __m128i byte_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i moved =
      _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(2 * k + 2)), byte_index),
                    _mm_cmpgt_epi8(byte_index, _mm_set1_epi8(1)));
  const __m128i w = _mm_blendv_epi8(v, _mm_slli_si128(v, 2), moved);
  return _mm_insert_epi16(w, static_cast<short>(period), 0);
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
  if (entries == 8) {
    // The same on eight lanes of a vector: lanes 1 .. k from the vector moved up by one lane.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(recent));
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(
                           _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(period))))) &
                       0x3FFC;  // lanes 1 .. 6
    const std::uint32_t k = found != 0 ? static_cast<std::uint32_t>(__builtin_ctz(found)) / 2 : 7;
    // Lanes 1 .. k: bytes 2 .. 2k + 1.
    const __m128i byte_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i moved =
        _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(2 * k + 2)), byte_index),
                      _mm_cmpgt_epi8(byte_index, _mm_set1_epi8(1)));
    const __m128i w = _mm_blendv_epi8(v, _mm_slli_si128(v, 2), moved);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(recent),
                     _mm_insert_epi16(w, static_cast<short>(period), 0));
    return;
  }
  int k = 1;
  while (k < entries - 1 && recent[k] != period) ++k;
  for (; k > 0; --k) recent[k] = recent[k - 1];
  recent[0] = period;
}
