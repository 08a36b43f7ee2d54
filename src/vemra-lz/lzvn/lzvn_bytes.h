#pragma once
// Unaligned loads and forward byte comparison for the LZVN strategies.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace vemralzvn_detail {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Number of equal leading bytes of a and b, counting from offset `from`, but at
// most `cap`. Reads a[from .. max(cap, from) + 16) at most where 16-byte blocks
// fit before `a_end`, else 8 bytes at a time; the caller guarantees that
// a + cap + 8 <= a_end (b lies before a).
inline int64_t common_length(const uint8_t* a, const uint8_t* b, int64_t from, int64_t cap,
                             const uint8_t* a_end) {
  int64_t k = from;
  while (k < cap && a + k + 16 <= a_end) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const uint32_t eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (eq != 0xFFFF) {
      const int64_t len = k + __builtin_ctz(~eq);
      return len < cap ? len : cap;
    }
    k += 16;
  }
  while (k < cap) {
    const uint64_t diff = load64(a + k) ^ load64(b + k);
    if (diff != 0) {
      const int64_t len = k + (__builtin_ctzll(diff) >> 3);
      return len < cap ? len : cap;
    }
    k += 8;
  }
  return cap;
}

}  // namespace vemralzvn_detail
