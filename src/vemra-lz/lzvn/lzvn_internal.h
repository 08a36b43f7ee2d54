#pragma once
// Pieces shared by the LZVN strategies: the opcode emission rules every
// strategy writes with, the literal-only form, and the strategy entries.
//
// Every writer works against a limit of dst + dst_capacity - 8, so the last 8
// bytes stay free for the end-of-stream opcode. "Room" is the distance from the
// output cursor to that limit. The emitters advance the cursor only when they
// succeed; on failure the bytes between the old cursor and the limit are
// unspecified but nothing at or past the limit is touched.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vemra-lz/lzvn/lzvn.h"

inline constexpr uint64_t vemralzvn_max_input = 65536;
inline constexpr uint64_t vemralzvn_end_size = 8;

// One match found by the hash strategy. An empty match has all fields 0.
struct vemralzvn_match {
  int64_t begin;     // input offset of the first byte
  int64_t end;       // one past the last byte
  int64_t length;    // end - begin, at least 3
  int64_t distance;  // 1..65535
  int64_t gain;      // roughly the bytes saved against literals
};

// Writes the end-of-stream opcode (0x06 and seven 0x00) at `out`.
inline void vemralzvn_write_end(uint8_t* out) {
  static constexpr uint8_t end[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(out, end, 8);
}

// Copies n bytes, 4 <= n <= 15, as two overlapping words: no call, no byte
// outside either range.
inline void vemralzvn_copy_short(uint8_t* dst, const uint8_t* src, uint64_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  }
}

// Trailing literal run of `n` bytes at `lit`: runs of up to 271 bytes behind a
// two-byte opcode while 16 or more remain, then one one-byte opcode for 1..15.
inline bool vemralzvn_emit_literals(uint8_t*& out, const uint8_t* limit, const uint8_t* lit,
                                    uint64_t n) {
  uint8_t* o = out;
  while (n >= 16) {
    const uint64_t r = n < 271 ? n : 271;
    if (limit - o <= static_cast<ptrdiff_t>(r + 10)) return false;
    o[0] = 0xE0;
    o[1] = static_cast<uint8_t>(r - 16);
    std::memcpy(o + 2, lit, r);
    o += r + 2;
    lit += r;
    n -= r;
  }
  if (n > 0) {
    if (limit - o <= static_cast<ptrdiff_t>(n + 10)) return false;
    o[0] = static_cast<uint8_t>(0xE0 | n);
    std::memcpy(o + 1, lit, n);
    o += n + 1;
  }
  out = o;
  return true;
}

// Match step: `nlit` literals at `lit`, then a match of length `m` (>= 3) at
// distance `d` (1..65535); `prev` is the stream's previous distance (0 before
// the first match). Up to 3 literals ride in the match opcode.
inline bool vemralzvn_emit_match(uint8_t*& out, const uint8_t* limit, const uint8_t* lit,
                                 uint64_t nlit, uint64_t m, uint64_t d, uint64_t prev) {
  uint8_t* o = out;
  while (nlit >= 16) {
    const uint64_t r = nlit < 271 ? nlit : 271;
    if (limit - o <= static_cast<ptrdiff_t>(r + 10)) return false;
    o[0] = 0xE0;
    o[1] = static_cast<uint8_t>(r - 16);
    std::memcpy(o + 2, lit, r);
    o += r + 2;
    lit += r;
    nlit -= r;
  }
  if (nlit >= 4) {
    if (limit - o <= static_cast<ptrdiff_t>(nlit + 10)) return false;
    o[0] = static_cast<uint8_t>(0xE0 | nlit);
    vemralzvn_copy_short(o + 1, lit, nlit);
    o += nlit + 1;
    lit += nlit;
    nlit = 0;
  }
  const uint64_t short_max = 10 - 2 * nlit;
  uint64_t x = m < short_max ? m : short_max;
  if (limit - o < 9) return false;
  if (d == prev) {
    if (nlit == 0) {
      *o++ = static_cast<uint8_t>(0xF0 | x);
    } else {
      *o++ = static_cast<uint8_t>((nlit << 6) | ((x - 3) << 3) | 6);
    }
  } else if (d <= 1535) {
    o[0] = static_cast<uint8_t>((nlit << 6) | ((x - 3) << 3) | (d >> 8));
    o[1] = static_cast<uint8_t>(d & 0xFF);
    o += 2;
  } else if (m <= 34 && d <= 16383 && m > x) {
    const uint64_t v = (d << 2) | ((m - 3) & 3);
    o[0] = static_cast<uint8_t>(0xA0 | (nlit << 3) | ((m - 3) >> 2));
    o[1] = static_cast<uint8_t>(v & 0xFF);
    o[2] = static_cast<uint8_t>(v >> 8);
    o += 3;
    x = m;
  } else {
    o[0] = static_cast<uint8_t>((nlit << 6) | ((x - 3) << 3) | 7);
    o[1] = static_cast<uint8_t>(d & 0xFF);
    o[2] = static_cast<uint8_t>(d >> 8);
    o += 3;
  }
  // The room check above leaves space for these up to 3 literals.
  for (uint64_t i = 0; i < nlit; ++i) *o++ = lit[i];
  uint64_t rest = m - x;
  while (rest >= 16) {
    if (limit - o < 3) return false;
    const uint64_t r = rest < 271 ? rest : 271;
    o[0] = 0xF0;
    o[1] = static_cast<uint8_t>(r - 16);
    o += 2;
    rest -= r;
  }
  if (rest > 0) {
    if (limit - o < 2) return false;
    *o++ = static_cast<uint8_t>(0xF0 | rest);
  }
  if (o >= limit) return false;
  out = o;
  return true;
}

// Length of the literal-only form of n bytes, end marker excluded.
inline uint64_t vemralzvn_literal_size(uint64_t n) {
  const uint64_t r = n % 271;
  return n + 2 * (n / 271) + (r >= 16 ? 2 : r >= 1 ? 1 : 0);
}

// Smallest dst_capacity with which the literal-only form of n bytes can be
// written: the room rule of its last run asks for more than the run uses.
inline uint64_t vemralzvn_literal_capacity(uint64_t n) {
  if (n == 0) return 9;
  const uint64_t r = n % 271;
  return vemralzvn_literal_size(n) + (r >= 1 && r <= 15 ? 18 : 17);
}

// Literal-only form (literal runs and the end marker); its length or 0.
uint64_t vemralzvn_encode_literals(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                   uint64_t src_size);

// Hash strategy over 2^hash_bits buckets of `ways` 16-bit positions (fields
// validated by the caller; at most 65536 input bytes). Tables: `ways` x
// 2^hash_bits slots (8-byte aligned), 2^hash_bits heads (8-byte aligned); with
// 1, 2 or 4 ways a bucket is one word and the heads area holds a bitmap of the
// buckets written. Prepared here. Returns the stream length or 0.
uint64_t vemralzvn_hash_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                               uint64_t src_size, int32_t hash_bits, int32_t ways, uint16_t* slots,
                               uint16_t* bucket_heads);

// The same strategy with every bucket a ring of slots behind a head, the form
// used above 4 ways, at any `ways`: the one-word form must write exactly its
// bytes (the tests hold the two side by side).
uint64_t vemralzvn_hash_encode_ring(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                    uint64_t src_size, int32_t hash_bits, int32_t ways,
                                    uint16_t* slots, uint16_t* bucket_heads);

// Scratch bytes set aside for the hash strategy's two tables (more than the
// 16-bit slots use: the size is part of the interface).
inline uint64_t vemralzvn_hash_tables_size(int32_t hash_bits, int32_t ways) {
  return (2 + 8 * static_cast<uint64_t>(ways)) << hash_bits;
}

// Runs the hash strategy with its tables laid out at `area` (8-byte aligned,
// at least vemralzvn_hash_tables_size bytes): slots, heads.
uint64_t vemralzvn_hash_encode_in(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                  uint64_t src_size, int32_t hash_bits, int32_t ways, void* area);

// Fast strategy. Both tables (2^hash_bits entries each; `long_table` null when
// long_hash is 0) must be cleared by the caller. Returns the stream length or 0.
uint64_t vemralzvn_fast_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                               uint64_t src_size, int32_t hash_bits, int32_t hash_len,
                               int32_t skip_shift, int32_t max_step, int32_t long_hash,
                               int32_t lazy, uint16_t* short_table, uint16_t* long_table);
