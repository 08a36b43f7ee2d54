// The scan kernel template behind both kernel families (included by zbm_scan_wide.cpp and
// zbm_scan_narrow.cpp only). kWide selects the family, kWays the bucket width.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"
#include "vemra-lz/libzbitmap/zbm_search_avx512.h"

namespace zbm_detail {

inline std::uint32_t popcount(std::uint32_t v) {
  return static_cast<std::uint32_t>(__builtin_popcount(v));
}

// Mismatch mask of the 16 bytes at row against the 16 bytes `period` earlier: bits 0-7 the row,
// bits 8-15 the next row.
inline std::uint32_t mismatch16(const std::uint8_t* row, __m128i cur, std::uint32_t period) {
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - period));
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, old))) & 0xFFFF;
}

// Two periods at once: bits 0-15 for period p0, bits 16-31 for p1.
inline std::uint32_t mismatch16x2(const std::uint8_t* row, __m256i cur2, std::uint32_t p0,
                                  std::uint32_t p1) {
  const __m256i old = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row - p1),
                                          reinterpret_cast<const __m128i*>(row - p0));
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cur2, old)));
}

inline std::uint32_t mismatch8(const std::uint8_t* row, std::uint32_t period) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, row, 8);
  std::memcpy(&b, row - period, 8);
  const std::uint64_t x = a ^ b;
  // One bit per non-zero byte.
  const std::uint64_t hi = 0x8080808080808080ull;
  const std::uint64_t nz = (((x & ~hi) + ~hi) | x) & hi;
  return static_cast<std::uint32_t>(_pext_u64(nz, hi));
}

// Candidate keys of eight periods at once from their mismatch masks (one per 32-bit lane: the
// row's bits, and in the wide family the next row's bits above them). Literal counts come from
// a nibble population table.
template <bool kWide>
inline __m256i keys8(__m256i periods, __m256i masks) {
  const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                               1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i counts = _mm256_add_epi8(
      _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(masks, low4)),
      _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(_mm256_srli_epi16(masks, 4), low4)));
  const __m256i far = _mm256_cmpgt_epi32(periods, _mm256_set1_epi32(255));
  __m256i rank;
  if constexpr (kWide) {
    // 4 x row literals + next-row literals, + 4 beyond period 255.
    rank = _mm256_maddubs_epi16(counts, _mm256_set1_epi32(0x0104));
    rank = _mm256_add_epi32(rank, _mm256_and_si256(far, _mm256_set1_epi32(4)));
  } else {
    // The narrow family's masks are one byte per lane, so its counts are too.
    rank = _mm256_sub_epi32(counts, far);
  }
  const __m256i bitmaps = kWide ? _mm256_and_si256(masks, _mm256_set1_epi32(0xFF)) : masks;
  return _mm256_or_si256(_mm256_or_si256(periods, _mm256_slli_epi32(bitmaps, 16)),
                         _mm256_slli_epi32(rank, 24));
}

inline std::uint32_t hmin_u32(__m256i v) {
  __m128i m = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The 8 bytes `periods[k]` before row, candidates 0-3 in *lo and 4-7 in *hi, by two gathers.
inline void rows_before(const std::uint8_t* row, __m256i periods, __m256i* lo, __m256i* hi) {
  const __m256i back = _mm256_sub_epi32(_mm256_setzero_si256(), periods);
  const auto* base = reinterpret_cast<const long long*>(row);
  *lo = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(back), 1);
  *hi = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(back, 1), 1);
}

// The same for candidates 0-3 only.
inline void rows_before_4(const std::uint8_t* row, __m256i periods, __m256i* lo) {
  const __m256i back = _mm256_sub_epi32(_mm256_setzero_si256(), periods);
  *lo = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(row),
                               _mm256_castsi256_si128(back), 1);
}

// Near scan: the period among 8 .. 7 + 16 * groups with the most equal row bytes (the smallest
// such period on ties). Returns the equal-byte count; *period receives the period.
inline std::uint32_t near_scan(const std::uint8_t* row, std::uint32_t groups,
                               std::uint32_t* period) {
  __m256i bytes[8];
  for (int j = 0; j < 8; ++j) bytes[j] = _mm256_set1_epi8(static_cast<char>(row[j]));
  // Per lane the best equality count so far and its period offset (period - 8); a later step
  // replaces it only with a strictly greater count, so ties keep the smaller period.
  __m256i best_eq = _mm256_set1_epi8(-1);
  __m256i best_off = _mm256_setzero_si256();
  // Lane k of a load from row + j - b - 31 is the byte (b + 31 - k) positions before row byte j.
  __m256i off = _mm256_setr_epi8(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  std::uint32_t b = 8;
  const std::uint32_t end = 8 + 16 * groups;
  for (; b + 32 <= end; b += 32) {
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j - b - 31));
      acc = _mm256_sub_epi8(acc, _mm256_cmpeq_epi8(v, bytes[j]));
    }
    const __m256i better = _mm256_cmpgt_epi8(acc, best_eq);
    best_eq = _mm256_blendv_epi8(best_eq, acc, better);
    best_off = _mm256_blendv_epi8(best_off, off, better);
    off = _mm256_add_epi8(off, _mm256_set1_epi8(32));
  }
  if (b < end) {  // 16 periods b .. b + 15 left: lane k is period b + 15 - k
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j - b - 15));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, _mm256_castsi256_si128(bytes[j])));
    }
    const __m256i acc2 = _mm256_inserti128_si256(_mm256_castsi128_si256(acc), _mm_set1_epi8(-1), 1);
    const __m256i off2 = _mm256_sub_epi8(off, _mm256_set1_epi8(16));  // lanes 0-15: b+15-k - 8
    const __m256i better = _mm256_cmpgt_epi8(acc2, best_eq);
    best_eq = _mm256_blendv_epi8(best_eq, acc2, better);
    best_off = _mm256_blendv_epi8(best_off, off2, better);
  }
  __m128i m = _mm_max_epi8(_mm256_castsi256_si128(best_eq), _mm256_extracti128_si256(best_eq, 1));
  m = _mm_max_epi8(m, _mm_srli_si128(m, 8));
  m = _mm_max_epi8(m, _mm_srli_si128(m, 4));
  m = _mm_max_epi8(m, _mm_srli_si128(m, 2));
  m = _mm_max_epi8(m, _mm_srli_si128(m, 1));
  const int top = static_cast<std::int8_t>(_mm_cvtsi128_si32(m) & 0xFF);
  const __m256i not_top = _mm256_xor_si256(
      _mm256_cmpeq_epi8(best_eq, _mm256_set1_epi8(static_cast<char>(top))), _mm256_set1_epi8(-1));
  const __m256i cand = _mm256_or_si256(best_off, not_top);
  __m128i o = _mm_min_epu8(_mm256_castsi256_si128(cand), _mm256_extracti128_si256(cand, 1));
  o = _mm_min_epu8(o, _mm_srli_si128(o, 8));
  o = _mm_min_epu8(o, _mm_srli_si128(o, 4));
  o = _mm_min_epu8(o, _mm_srli_si128(o, 2));
  o = _mm_min_epu8(o, _mm_srli_si128(o, 1));
  *period = 8 + (static_cast<std::uint32_t>(_mm_cvtsi128_si32(o)) & 0xFF);
  return static_cast<std::uint32_t>(top);
}

inline bool run_free(std::uint32_t run) { return run >= 3 && !(run >= 18 && (run - 3) % 15 == 0); }

// kSparse: the sparse table is filled too (strategies 2 and 4). kAvx512: the wide family's
// candidate search runs on AVX-512 (zbm_search_avx512.cpp), the same keys found by wider steps.
template <bool kWide, unsigned kWays, bool kSparse, bool kAvx512 = false>
void scan_rows_impl(zbm_state* s, std::uint32_t* prev_token_io, std::uint32_t* run_io) {
  static_assert(!kAvx512 || (kWide && kWays >= 4));
  s->row_literals = -1;
  const std::uint32_t rows = zbm_kernel_row_count(s);
  if (rows == 0) return;

  const std::uint32_t keep = static_cast<std::uint32_t>(s->params.keep_literals);
  const std::uint32_t history = static_cast<std::uint32_t>(s->params.history_depth);
  const std::uint32_t near_groups_max = static_cast<std::uint32_t>(s->params.near_span) / 16;
  // Recent periods tried besides the current one, and the entries the move to front touches.
  const std::uint32_t recent_tries =
      history == 0 ? 0 : (kWide ? history - 1 : (history < 4 ? history : 4) - 1);
  const int recent_entries = kWide && history >= 5 ? 8 : 4;
  const std::uint32_t gen_hi = s->generation << 24;
  const std::uint32_t shift = s->hash_shift;
  std::uint32_t* const table = s->hash_table;
  std::uint32_t* const sparse = s->sparse_table;
  const std::uint32_t sparse_shift = s->sparse_shift;
  const std::uint32_t block_raw = s->block_raw;

  // The recent periods stay in a register: every row's search reads them right after the
  // previous row's move to front.
  __m128i recent = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->recent_periods));
  std::uint32_t prev = *prev_token_io;
  std::uint32_t run = *run_io;
  std::uint32_t period = s->period;
  const std::uint8_t* row = s->src;
  std::uint64_t pos = s->src_done + s->block_pos;
  std::uint32_t block_pos = s->block_pos;
  std::int32_t i = s->row_count;

  // Byte gathers for the eight keys of a row: main key bytes j, j+1, j+3, j+4; sparse key bytes
  // j, j+2, j+4, j+6.
  const __m256i main_shuffle = _mm256_setr_epi8(0, 1, 3, 4, 1, 2, 4, 5, 2, 3, 5, 6, 3, 4, 6, 7, 4,
                                                5, 7, 8, 5, 6, 8, 9, 6, 7, 9, 10, 7, 8, 10, 11);
  const __m256i sparse_shuffle =
      _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 2, 4, 6, 8, 3, 5, 7, 9, 4, 6, 8, 10, 5, 7, 9, 11, 6,
                       8, 10, 12, 7, 9, 11, 13);
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(kZbmHashMul));
  const __m128i shift_v = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i sparse_shift_v = _mm_cvtsi32_si128(static_cast<int>(sparse_shift));

  std::uint32_t a = mismatch8(row, period) & 0xFF;

  const auto buckets_of = [&](const std::uint8_t* at) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    return _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(bytes, main_shuffle), mul),
                            shift_v);
  };
  // Enters the row's eight positions into the tables.
  const auto enter_row = [&](const std::uint32_t* buckets, __m256i cur2) {
    const std::uint32_t slot = zbm_row_slot<kWays>(pos);
    const std::uint32_t value = gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF);
#pragma GCC unroll 8
    for (std::uint32_t j = 0; j < 8; ++j) table[buckets[j] * kWays + slot] = value + j;
    if constexpr (kSparse) {
      alignas(32) std::uint32_t sb[8];
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(sb),
          _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(cur2, sparse_shuffle), mul),
                           sparse_shift_v));
      const std::uint32_t sparse_slot = zbm_row_slot<4>(pos);
      for (std::uint32_t j = 0; j < 8; ++j) sparse[sb[j] * 4 + sparse_slot] = value + j;
    }
  };
  for (std::uint32_t r = 0; r < rows; ++r) {
    if constexpr (kWays >= 8) {
      // The buckets a few rows ahead depend on the input alone: asking for them now hides the
      // cache misses of the table behind this row's search.
      constexpr std::uint32_t kAhead = 4;
      if (r + kAhead < rows) {
        alignas(32) std::uint32_t ahead[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ahead), buckets_of(row + 8 * kAhead));
#pragma GCC unroll 8
        for (std::uint32_t j = 0; j < 8; ++j) _mm_prefetch(table + ahead[j] * kWays, _MM_HINT_T0);
      }
    }
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m256i cur2 = _mm256_broadcastsi128_si256(cur);
    alignas(32) std::uint32_t buckets[8];
    const __m256i bucket_vec = buckets_of(row);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), bucket_vec);
    const std::uint32_t c = popcount(a);
    std::uint32_t chosen = period;
    std::uint32_t bitmap = a;
    std::uint32_t n = 0;
    std::uint32_t next = 0;
    bool have_next = false;

    // One- and two-entry buckets are read and the row entered at once, before any judging (which
    // never reads the tables), so that the bucket addresses are needed only briefly.
    // Set and read under the same condition; zeroed because GCC cannot always see that.
    [[maybe_unused]] __m256i looked0 = _mm256_setzero_si256();
    [[maybe_unused]] __m256i looked1 = _mm256_setzero_si256();
    if constexpr (kWays == 1) {
      if (c > keep) {
        looked0 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), bucket_vec, 4);
      }
      enter_row(buckets, cur2);
    } else if constexpr (kWays == 2) {
      if (c > keep) {
        const auto entries = [&](std::uint32_t k) {
          return static_cast<long long>(
              load64(reinterpret_cast<const std::uint8_t*>(table + buckets[k] * 2)));
        };
        looked0 = _mm256_setr_epi64x(entries(0), entries(1), entries(2), entries(3));
        looked1 = _mm256_setr_epi64x(entries(4), entries(5), entries(6), entries(7));
      }
      enter_row(buckets, cur2);
    }

    if (c > keep) {
      const std::uint32_t reach = pos < 65535 ? static_cast<std::uint32_t>(pos) : 65535;
      std::uint32_t best = 0xFFFFFFFFu;
      std::uint32_t near_groups = 0;
      if (near_groups_max != 0) {
        const std::uint32_t g_pos =
            static_cast<std::uint32_t>((pos - 8) / 16 < 16 ? (pos - 8) / 16 : 16);
        near_groups = g_pos < near_groups_max ? g_pos : near_groups_max;
      }
      if constexpr (kAvx512) {
        // Written whole just before the search reads them whole, so they come straight back.
        alignas(16) std::uint16_t recent_now[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(recent_now), recent);
        best = zbm_wide_search_avx512<kWays>(row, table, buckets,
                                             gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF),
                                             reach, recent_now, recent_tries, near_groups);
      } else if constexpr (kWays == 1) {
        // Candidates are judged eight at a time, straight from the vectors that produce them: an
        // unusable lane (p < 8 or p > reach) is compared at period 8, which is always readable,
        // and its key forced to the maximum so that it never wins.
        const __m256i eight = _mm256_set1_epi32(8);
        const __m256i limit = _mm256_set1_epi32(static_cast<int>(reach - 8));
        const __m256i row64 = _mm256_set1_epi64x(static_cast<long long>(load64(row)));
        __m256i best_v = _mm256_set1_epi32(-1);
        // all_lanes false: only lanes 0-3 can be usable (the narrow family's recent periods).
        const auto judge8 = [&](__m256i periods, auto all_lanes) {
          const __m256i t = _mm256_sub_epi32(periods, eight);
          const __m256i ok = _mm256_cmpeq_epi32(_mm256_min_epu32(t, limit), t);
          const __m256i safe = _mm256_blendv_epi8(eight, periods, ok);
          __m256i masks;
          if constexpr (kWide) {
            alignas(32) std::uint32_t p[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(p), safe);
            const std::uint32_t m0 = mismatch16x2(row, cur2, p[0], p[1]);
            const std::uint32_t m1 = mismatch16x2(row, cur2, p[2], p[3]);
            const std::uint32_t m2 = mismatch16x2(row, cur2, p[4], p[5]);
            const std::uint32_t m3 = mismatch16x2(row, cur2, p[6], p[7]);
            masks =
                _mm256_cvtepu16_epi32(_mm_setr_epi32(static_cast<int>(m0), static_cast<int>(m1),
                                                     static_cast<int>(m2), static_cast<int>(m3)));
          } else {
            // Four candidates' rows per 32-byte compare; byte i of the two equality masks is
            // candidate i's row.
            __m256i lo;
            __m256i hi;
            std::uint64_t eq;
            if constexpr (decltype(all_lanes)::value) {
              rows_before(row, safe, &lo, &hi);
              eq = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, row64)));
              eq <<= 32;
            } else {
              rows_before_4(row, safe, &lo);
              eq = 0;
            }
            eq |= static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, row64)));
            masks = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(~eq)));
          }
          const __m256i keys = _mm256_or_si256(keys8<kWide>(safe, masks),
                                               _mm256_xor_si256(ok, _mm256_set1_epi32(-1)));
          best_v = _mm256_min_epu32(best_v, keys);
        };
        if (recent_tries != 0) {
          const __m256i r8 = _mm256_cvtepu16_epi32(recent);
          // Lanes 1 .. recent_tries moved down by one; the others become 0, which is unusable.
          const __m256i down =
              _mm256_permutevar8x32_epi32(r8, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
          const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
          judge8(
              _mm256_and_si256(down, _mm256_cmpgt_epi32(
                                         _mm256_set1_epi32(static_cast<int>(recent_tries)), lane)),
              std::bool_constant<kWide>{});
        }
        const std::uint32_t here = gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF);
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(here)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        if constexpr (kWays >= 8) {
          for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t* bucket = table + buckets[j] * kWays;
            const __m256i at_j = _mm256_set1_epi32(static_cast<int>(here + j));
            for (std::uint32_t e = 0; e < kWays; e += 8) {
              const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bucket + e));
              judge8(_mm256_sub_epi32(at_j, v), std::true_type{});
            }
          }
        } else if constexpr (kWays == 4) {
          // Two buckets per 32-byte vector.
          for (std::uint32_t j = 0; j < 8; j += 2) {
            const __m256i v =
                _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(table + buckets[j + 1] * 4),
                                    reinterpret_cast<const __m128i*>(table + buckets[j] * 4));
            const __m256i at_j = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(here + j)),
                                                  _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
            judge8(_mm256_sub_epi32(at_j, v), std::true_type{});
          }
        } else if constexpr (kWays == 2) {
          // Four buckets per 32-byte vector.
          for (std::uint32_t j = 0; j < 8; j += 4) {
            const auto entries = [&](std::uint32_t k) {
              return static_cast<long long>(
                  load64(reinterpret_cast<const std::uint8_t*>(table + buckets[j + k] * 2)));
            };
            const __m256i v = _mm256_setr_epi64x(entries(0), entries(1), entries(2), entries(3));
            const __m256i at_j = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(here + j)),
                                                  _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
            judge8(_mm256_sub_epi32(at_j, v), std::true_type{});
          }
        } else {
          judge8(_mm256_sub_epi32(at, looked0), std::true_type{});
        }
        best = hmin_u32(best_v);

      } else {
        // Collect the usable candidate periods (8 <= p <= reach) eight at a time, left-packed by
        // a permutation built from the lane mask, then judge them without a branch per candidate.
        alignas(32) std::uint32_t usable[8 + 8 * kWays + 16];
        std::uint32_t n_usable = 0;
        const __m256i eight = _mm256_set1_epi32(8);
        const __m256i limit = _mm256_set1_epi32(static_cast<int>(reach - 8));
        const auto keep_usable = [&](__m256i periods, std::uint32_t lanes_in) {
          const __m256i t = _mm256_sub_epi32(periods, eight);
          const std::uint32_t ok =
              static_cast<std::uint32_t>(_mm256_movemask_ps(
                  _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_min_epu32(t, limit), t)))) &
              lanes_in;
          const std::uint64_t lanes = _pdep_u64(ok, 0x0101010101010101ull) * 0xFF;
          const std::uint64_t order = _pext_u64(0x0706050403020100ull, lanes);
          const __m256i packed = _mm256_permutevar8x32_epi32(
              periods, _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(order))));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(usable + n_usable), packed);
          n_usable += static_cast<std::uint32_t>(__builtin_popcount(ok));
        };
        if (recent_tries != 0) {
          const __m256i r8 = _mm256_cvtepu16_epi32(recent);
          // Lanes 1 .. recent_tries, moved down by one.
          const __m256i down =
              _mm256_permutevar8x32_epi32(r8, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
          keep_usable(down, (1u << recent_tries) - 1);
        }
        const std::uint32_t here = gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF);
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(here)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        if constexpr (kWays >= 8) {
          // A period that repeats the row is usually found in all eight buckets in the same way
          // (a row's eight positions share one): a lane equal to the previous bucket's lane gives
          // the same key and is left out.
          __m256i before[kWays / 8];
          for (std::uint32_t e = 0; e < kWays / 8; ++e) before[e] = _mm256_setzero_si256();
          for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t* bucket = table + buckets[j] * kWays;
            const __m256i at_j = _mm256_set1_epi32(static_cast<int>(here + j));
            for (std::uint32_t e = 0; e < kWays / 8; ++e) {
              const __m256i v =
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bucket + 8 * e));
              const __m256i periods = _mm256_sub_epi32(at_j, v);
              const std::uint32_t same = static_cast<std::uint32_t>(
                  _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(periods, before[e]))));
              keep_usable(periods, ~same & 0xFF);
              before[e] = periods;
            }
          }
        } else if constexpr (kWays == 4) {
          // Two buckets per 32-byte vector.
          for (std::uint32_t j = 0; j < 8; j += 2) {
            const __m256i v =
                _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(table + buckets[j + 1] * 4),
                                    reinterpret_cast<const __m128i*>(table + buckets[j] * 4));
            const __m256i at_j =
                _mm256_setr_epi32(static_cast<int>(here + j), static_cast<int>(here + j),
                                  static_cast<int>(here + j), static_cast<int>(here + j),
                                  static_cast<int>(here + j + 1), static_cast<int>(here + j + 1),
                                  static_cast<int>(here + j + 1), static_cast<int>(here + j + 1));
            keep_usable(_mm256_sub_epi32(at_j, v), 0xFF);
          }
        } else if constexpr (kWays == 2) {
          // Four buckets per 32-byte vector, read before the row was entered.
          const __m256i at_0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(here)),
                                                _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
          keep_usable(_mm256_sub_epi32(at_0, looked0), 0xFF);
          keep_usable(_mm256_sub_epi32(_mm256_add_epi32(at_0, _mm256_set1_epi32(4)), looked1),
                      0xFF);
        } else {
          const __m256i v = _mm256_setr_epi32(
              static_cast<int>(table[buckets[0]]), static_cast<int>(table[buckets[1]]),
              static_cast<int>(table[buckets[2]]), static_cast<int>(table[buckets[3]]),
              static_cast<int>(table[buckets[4]]), static_cast<int>(table[buckets[5]]),
              static_cast<int>(table[buckets[6]]), static_cast<int>(table[buckets[7]]));
          keep_usable(_mm256_sub_epi32(at, v), 0xFF);
        }
        if (n_usable != 0) {
          // Pad to whole groups of eight with the first candidate, which leaves the minimum as is.
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(usable + n_usable),
                              _mm256_set1_epi32(static_cast<int>(usable[0])));
          __m256i best_v = _mm256_set1_epi32(-1);
          const __m256i row64 = _mm256_set1_epi64x(static_cast<long long>(load64(row)));
          for (std::uint32_t k = 0; k < n_usable; k += 8) {
            const std::uint32_t* p = usable + k;
            __m256i masks;
            if constexpr (kWide) {
              const std::uint32_t m0 = mismatch16x2(row, cur2, p[0], p[1]);
              const std::uint32_t m1 = mismatch16x2(row, cur2, p[2], p[3]);
              const std::uint32_t m2 = mismatch16x2(row, cur2, p[4], p[5]);
              const std::uint32_t m3 = mismatch16x2(row, cur2, p[6], p[7]);
              masks =
                  _mm256_cvtepu16_epi32(_mm_setr_epi32(static_cast<int>(m0), static_cast<int>(m1),
                                                       static_cast<int>(m2), static_cast<int>(m3)));
            } else {
              // Four candidates' rows per 32-byte compare.
              const __m256i lo = _mm256_setr_epi64x(static_cast<long long>(load64(row - p[0])),
                                                    static_cast<long long>(load64(row - p[1])),
                                                    static_cast<long long>(load64(row - p[2])),
                                                    static_cast<long long>(load64(row - p[3])));
              const __m256i hi = _mm256_setr_epi64x(static_cast<long long>(load64(row - p[4])),
                                                    static_cast<long long>(load64(row - p[5])),
                                                    static_cast<long long>(load64(row - p[6])),
                                                    static_cast<long long>(load64(row - p[7])));
              const std::uint64_t eq_lo =
                  static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, row64)));
              const std::uint64_t eq_hi =
                  static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, row64)));
              // Byte i of the two equality masks is candidate i's row.
              masks = _mm256_cvtepu8_epi32(
                  _mm_cvtsi64_si128(static_cast<long long>(~(eq_lo | eq_hi << 32))));
            }
            const __m256i periods = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            best_v = _mm256_min_epu32(best_v, keys8<kWide>(periods, masks));
          }
          const std::uint32_t found = hmin_u32(best_v);
          best = found < best ? found : best;
        }
      }

      if (!kAvx512 && near_groups != 0) {
        std::uint32_t p;
        const std::uint32_t eq = near_scan(row, near_groups, &p);
        if constexpr (kWide) {
          if (eq != 0) {
            const std::uint32_t m = mismatch16(row, cur, p);
            const std::uint32_t rank = 4 * (8 - eq) + popcount(m >> 8 & 0xFF);
            const std::uint32_t key = p | (m & 0xFF) << 16 | rank << 24;
            best = key < best ? key : best;
          }
        } else {
          const std::uint32_t capped = 8 - (eq > 1 ? eq : 1);  // min(differing, 7)
          if (capped * 32 + (p - 8) != 255) {
            const std::uint32_t key = p | mismatch8(row, p) << 16 | capped << 24;
            best = key < best ? key : best;
          }
        }
      }

      const std::uint32_t threshold = kWide ? 4 * c + 8 : c;
      if ((best >> 24) < threshold) {
        const std::uint32_t p1 = best & 0xFFFF;
        const std::uint32_t a1 = best >> 16 & 0xFF;
        const std::uint32_t c1 = kWide ? popcount(a1) : (best >> 24) - (p1 > 255 ? 1 : 0);
        const std::uint32_t n1 = p1 == period ? 0 : (p1 < 256 ? 1 : 2);
        const std::uint32_t t1 = a1 * 4 + n1;
        const std::uint32_t t0 = a * 4;
        const bool free_code = run_free(run);
        const auto code_bits = [&](std::uint32_t t) { return t == prev && free_code ? 0u : 4u; };
        const auto rare_bits = [&](std::uint32_t t) {
          return 64u * s->token_counts[t] < static_cast<std::uint32_t>(i) ? 6u : 0u;
        };
        const std::uint32_t keep_cost = code_bits(t0) + 8 * c + rare_bits(t0);
        const std::uint32_t switch_cost = code_bits(t1) + 8 * (c1 + n1) + rare_bits(t1) +
                                          (c1 > (c < 6 ? c : 6) ? (1u << 20) : 0u);
        bool take;
        std::uint32_t next0 = 0;
        std::uint32_t next1 = 0;
        if (block_pos + 16 <= block_raw) {
          next0 = mismatch16(row, cur, period) >> 8;
          next1 = mismatch16(row, cur, p1) >> 8;
          const std::uint32_t l0 = 2 * popcount(next0);
          const std::uint32_t l1 = 2 * popcount(next1);
          take = switch_cost + (l1 < 16 ? l1 : 16) < keep_cost + (l0 < 16 ? l0 : 16);
          have_next = true;
        } else {
          take = switch_cost < keep_cost || (switch_cost == keep_cost && c1 < c);
        }
        if (take) {
          chosen = p1;
          bitmap = a1;
          n = n1;
          next = next1;
        } else {
          next = next0;
        }
      }
    }

    // Record the row.
    s->row_tokens[i] = zbm_token{static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(n)};
    s->row_periods[i] = static_cast<std::uint16_t>(chosen);
    if (chosen != period) {
      recent = zbm_recent_to_front_v(recent, static_cast<std::uint16_t>(chosen), recent_entries);
      period = chosen;
    }

    if constexpr (kWays > 2) enter_row(buckets, cur2);

    const std::uint32_t token = bitmap * 4 + n;
    s->token_counts[token] += 1;
    run = token == prev ? run + 1 : 1;
    prev = token;

    ++i;
    row += 8;
    pos += 8;
    block_pos += 8;
    a = have_next ? next & 0xFF : mismatch8(row, period);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(s->recent_periods), recent);
  s->period = static_cast<std::uint16_t>(period);
  s->row_count = i;
  s->src = row;
  s->block_pos = block_pos;
  if (pos > s->hashed_to) s->hashed_to = static_cast<std::uint32_t>(pos);
  *prev_token_io = prev;
  *run_io = run;
}

template <bool kWide, unsigned kWays, bool kAvx512 = false>
void scan_rows(zbm_state* s, std::uint32_t* prev_token_io, std::uint32_t* run_io) {
  if (s->sparse_table != nullptr) {
    scan_rows_impl<kWide, kWays, true, kAvx512>(s, prev_token_io, run_io);
  } else {
    scan_rows_impl<kWide, kWays, false, kAvx512>(s, prev_token_io, run_io);
  }
}

}  // namespace zbm_detail
