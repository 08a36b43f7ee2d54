// AVX-512 candidate search of the wide scan kernels. The key of every candidate is built as in
// the AVX2 search, and the search answers the minimum key, so the order and grouping of the
// candidates do not matter: only which candidates take part.
#include "vemra-lz/libzbitmap/zbm_search_avx512.h"

#include <cstring>

#include "vemra-lz/isa/intrinsics.h"

namespace {

// Mismatch mask of the 16 bytes at row against those `period` earlier.
inline std::uint32_t mismatch16(const std::uint8_t* row, std::uint32_t period) {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - period));
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, old))) & 0xFFFF;
}

// Keys of sixteen periods from their mismatch masks (per 32-bit lane: the row's bits in byte 0,
// the next row's in byte 1): rank 4 x row literals + next-row literals, + 4 beyond period 255.
ZBM_AVX512 inline __m512i keys16(__m512i periods, __m512i masks) {
  const __m512i nibble_bits =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  const __m512i counts = _mm512_add_epi8(
      _mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(masks, low4)),
      _mm512_shuffle_epi8(nibble_bits, _mm512_and_si512(_mm512_srli_epi16(masks, 4), low4)));
  __m512i rank = _mm512_maddubs_epi16(counts, _mm512_set1_epi32(0x0104));
  const __mmask16 far = _mm512_cmpgt_epu32_mask(periods, _mm512_set1_epi32(255));
  rank = _mm512_mask_add_epi32(rank, far, rank, _mm512_set1_epi32(4));
  const __m512i bitmaps = _mm512_slli_epi32(_mm512_and_si512(masks, _mm512_set1_epi32(0xFF)), 16);
  return _mm512_ternarylogic_epi32(periods, bitmaps, _mm512_slli_epi32(rank, 24), 0xFE);
}

// The 16 bytes before the row at four candidate periods, one candidate per 128-bit lane.
ZBM_AVX512 inline __m512i four_rows(const std::uint8_t* row, const std::uint32_t* p) {
  __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row - p[0])));
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - p[1])), 1);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - p[2])), 2);
  return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - p[3])), 3);
}

// Keys of the sixteen candidate periods at p; cur4 holds the row's 16 bytes in every lane.
ZBM_AVX512 inline __m512i judge16(const std::uint8_t* row, const std::uint32_t* p, __m512i cur4) {
  const __m512i periods = _mm512_loadu_si512(p);
  const __m256i bits = _mm256_setr_epi64x(
      static_cast<long long>(_mm512_cmpneq_epi8_mask(four_rows(row, p), cur4)),
      static_cast<long long>(_mm512_cmpneq_epi8_mask(four_rows(row, p + 4), cur4)),
      static_cast<long long>(_mm512_cmpneq_epi8_mask(four_rows(row, p + 8), cur4)),
      static_cast<long long>(_mm512_cmpneq_epi8_mask(four_rows(row, p + 12), cur4)));
  return keys16(periods, _mm512_cvtepu16_epi32(bits));
}

// Appends the usable periods (8 <= p <= reach) among the lanes to `usable`.
ZBM_AVX512 inline void keep_usable(std::uint32_t* usable, std::uint32_t* n, __m512i periods,
                                   __mmask16 lanes, __m512i limit) {
  const __m512i t = _mm512_sub_epi32(periods, _mm512_set1_epi32(8));
  const __mmask16 ok = _mm512_mask_cmple_epu32_mask(lanes, t, limit);
  _mm512_storeu_si512(usable + *n, _mm512_maskz_compress_epi32(ok, periods));
  *n += static_cast<std::uint32_t>(__builtin_popcount(ok));
}

// Near scan: the period among 8 .. 7 + 16 * groups with the most equal row bytes (the smallest
// such period on ties). Returns the equal-byte count, 0 leaving *period unset.
ZBM_AVX512 inline std::uint32_t near_scan64(const std::uint8_t* row, std::uint32_t groups,
                                            std::uint32_t* period) {
  __m512i bytes[8];
  for (int j = 0; j < 8; ++j) bytes[j] = _mm512_set1_epi8(static_cast<char>(row[j]));
  const std::uint32_t end = 8 + 16 * groups;
  const std::uint32_t steps = (groups + 3) / 4;
  const __m512i one = _mm512_set1_epi8(1);
  __m512i counts[4];
  __m512i top_v = _mm512_setzero_si512();
  for (std::uint32_t t = 0; t < steps; ++t) {
    // Lane k of a load from row + j - b - 63 is the byte (b + 63 - k) positions before row byte
    // j. Lanes of periods from `end` on are neither read nor counted.
    const std::uint32_t b = 8 + 64 * t;
    __m512i acc = _mm512_setzero_si512();
    if (b + 64 <= end) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        const __m512i v = _mm512_loadu_si512(row + j - b - 63);
        acc = _mm512_mask_add_epi8(acc, _mm512_cmpeq_epi8_mask(v, bytes[j]), acc, one);
      }
    } else {
      const __mmask64 lanes = ~std::uint64_t{0} << (b + 64 - end);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        const __m512i v = _mm512_maskz_loadu_epi8(lanes, row + j - b - 63);
        acc = _mm512_mask_add_epi8(acc, _mm512_mask_cmpeq_epi8_mask(lanes, v, bytes[j]), acc, one);
      }
    }
    counts[t] = acc;
    top_v = _mm512_max_epu8(top_v, acc);
  }
  const __m256i m256 =
      _mm256_max_epu8(_mm512_castsi512_si256(top_v), _mm512_extracti64x4_epi64(top_v, 1));
  __m128i m = _mm_max_epu8(_mm256_castsi256_si128(m256), _mm256_extracti128_si256(m256, 1));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
  m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
  const std::uint32_t top = static_cast<std::uint32_t>(_mm_cvtsi128_si32(m)) & 0xFF;
  if (top == 0) return 0;
  // The smallest period with the top count: the first step that has it, its highest lane.
  const __m512i top_b = _mm512_set1_epi8(static_cast<char>(top));
  for (std::uint32_t t = 0;; ++t) {
    const std::uint64_t at = _mm512_cmpeq_epi8_mask(counts[t], top_b);
    if (at != 0) {
      *period = 8 + 64 * t + static_cast<std::uint32_t>(__builtin_clzll(at));
      return top;
    }
  }
}

}  // namespace

template <unsigned kWays>
ZBM_AVX512 std::uint32_t zbm_wide_search_avx512(const std::uint8_t* row, const std::uint32_t* table,
                                                const std::uint32_t* buckets, std::uint32_t here,
                                                std::uint32_t reach, const std::uint16_t* recent,
                                                std::uint32_t recent_tries,
                                                std::uint32_t near_groups) {
  // Room for every candidate, a full 16-lane store past the last, and the padding group.
  alignas(64) std::uint32_t usable[8 + 8 * kWays + 16];
  std::uint32_t n = 0;
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(reach - 8));
  const __m512i at = _mm512_set1_epi32(static_cast<int>(here));
  if constexpr (kWays == 16) {
    // A period that repeats the row is usually found in all eight buckets, and in the same way
    // (a row's eight positions share one), so a lane equal to the previous bucket's lane is left
    // out: the same period gives the same key.
    __m512i before = _mm512_setzero_si512();
    for (std::uint32_t j = 0; j < 8; ++j) {
      const __m512i v = _mm512_loadu_si512(table + buckets[j] * 16);
      const __m512i periods =
          _mm512_sub_epi32(_mm512_add_epi32(at, _mm512_set1_epi32(static_cast<int>(j))), v);
      keep_usable(usable, &n, periods, _mm512_cmpneq_epi32_mask(periods, before), limit);
      before = periods;
    }
  } else if constexpr (kWays == 8) {
    // Two buckets per vector.
    const __m512i step = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    for (std::uint32_t j = 0; j < 8; j += 2) {
      const __m512i v = _mm512_inserti64x4(
          _mm512_castsi256_si512(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + buckets[j] * 8))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + buckets[j + 1] * 8)), 1);
      const __m512i at_j =
          _mm512_add_epi32(at, _mm512_add_epi32(step, _mm512_set1_epi32(static_cast<int>(j))));
      keep_usable(usable, &n, _mm512_sub_epi32(at_j, v), 0xFFFF, limit);
    }
  } else {
    static_assert(kWays == 4);
    // Four buckets per vector.
    const __m512i step = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (std::uint32_t j = 0; j < 8; j += 4) {
      const auto bucket = [&](std::uint32_t k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + buckets[j + k] * 4));
      };
      __m512i v = _mm512_castsi128_si512(bucket(0));
      v = _mm512_inserti32x4(v, bucket(1), 1);
      v = _mm512_inserti32x4(v, bucket(2), 2);
      v = _mm512_inserti32x4(v, bucket(3), 3);
      const __m512i at_j =
          _mm512_add_epi32(at, _mm512_add_epi32(step, _mm512_set1_epi32(static_cast<int>(j))));
      keep_usable(usable, &n, _mm512_sub_epi32(at_j, v), 0xFFFF, limit);
    }
  }

  // The recent periods come last: the previous row has just stored them, and the candidates
  // of the buckets need not wait for that store. They are read as the whole 16 bytes it wrote,
  // which a masked or offset read would not take straight from the store.
  if (recent_tries != 0) {
    const __m128i r = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(recent)),
                                     2);  // entries 1 .. 7
    keep_usable(usable, &n, _mm512_cvtepu16_epi32(_mm256_zextsi128_si256(r)),
                static_cast<__mmask16>((1u << recent_tries) - 1), limit);
  }

  std::uint32_t best = 0xFFFFFFFFu;
  if (n != 0) {
    // Pad to whole groups of sixteen with the first candidate, which leaves the minimum as is.
    _mm512_storeu_si512(usable + n, _mm512_set1_epi32(static_cast<int>(usable[0])));
    const __m512i cur4 =
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    __m512i best_v = _mm512_set1_epi32(-1);
    for (std::uint32_t k = 0; k < n; k += 16) {
      best_v = _mm512_min_epu32(best_v, judge16(row, usable + k, cur4));
    }
    best = _mm512_reduce_min_epu32(best_v);
  }

  if (near_groups != 0) {
    std::uint32_t p;
    const std::uint32_t eq = near_scan64(row, near_groups, &p);
    if (eq != 0) {
      const std::uint32_t m = mismatch16(row, p);
      const std::uint32_t rank =
          4 * (8 - eq) + static_cast<std::uint32_t>(__builtin_popcount(m >> 8 & 0xFF));
      const std::uint32_t key = p | (m & 0xFF) << 16 | rank << 24;
      best = key < best ? key : best;
    }
  }
  return best;
}

template std::uint32_t zbm_wide_search_avx512<4>(const std::uint8_t*, const std::uint32_t*,
                                                 const std::uint32_t*, std::uint32_t, std::uint32_t,
                                                 const std::uint16_t*, std::uint32_t,
                                                 std::uint32_t);
template std::uint32_t zbm_wide_search_avx512<8>(const std::uint8_t*, const std::uint32_t*,
                                                 const std::uint32_t*, std::uint32_t, std::uint32_t,
                                                 const std::uint16_t*, std::uint32_t,
                                                 std::uint32_t);
template std::uint32_t zbm_wide_search_avx512<16>(const std::uint8_t*, const std::uint32_t*,
                                                  const std::uint32_t*, std::uint32_t,
                                                  std::uint32_t, const std::uint16_t*,
                                                  std::uint32_t, std::uint32_t);
