// Byte-moving primitives shared by the stream decoders: unaligned loads and stores through memcpy
// (no aliasing or alignment UB) and the match copy that every LZ family needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vortle::platform::dec {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the target is little-endian (x86-64)
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void copy8(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 8); }
inline void copy16(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 16); }

// Copies n literal bytes. The caller has checked that n bytes can be read at s and written at d;
// `slack_src` and `slack_dst` are how many bytes may be touched there in total, so that runs go
// as 16-byte moves (at least 16 bytes, up to 15 past the run) when both sides allow it.
inline void copy_literals(std::uint8_t* d, const std::uint8_t* s, std::size_t n,
                          std::size_t slack_src, std::size_t slack_dst) {
  if (slack_src >= n + 16 && slack_dst >= n + 16) {
    std::uint8_t* const end = d + n;
    do {
      copy16(d, s);
      d += 16;
      s += 16;
    } while (d < end);
  } else if (n != 0) {
    std::memcpy(d, s, n);
  }
}

// Copies an LZ match of n bytes from `dist` bytes back, writing at least 16 bytes and up to 15
// past d + n: the caller has checked 1 <= dist <= bytes already written and that n + 16 bytes
// are writable at d.
inline void copy_match_wide(std::uint8_t* d, std::size_t dist, std::size_t n) {
  const std::uint8_t* s = d - dist;
  std::uint8_t* const end = d + n;
  if (dist >= 16) {
    do {
      copy16(d, s);
      d += 16;
      s += 16;
    } while (d < end);
    return;
  }
  if (dist >= 8) {
    do {
      copy8(d, s);
      d += 8;
      s += 8;
    } while (d < end);
    return;
  }
  if (dist == 1) {
    const std::uint64_t v = *s * 0x0101010101010101ull;
    do {
      std::memcpy(d, &v, 8);
      d += 8;
    } while (d < end);
    return;
  }
  // Short period: a copy from a multiple of dist back yields the same bytes, so after a few
  // single bytes the pattern can move 8 at a time from the first multiple of dist >= 8.
  const std::size_t wide = ((8 + dist - 1) / dist) * dist;
  std::size_t head = wide - dist;
  if (head > n) head = n;
  for (std::size_t i = 0; i < head; ++i) d[i] = s[i];
  d += head;
  s = d - wide;
  while (d < end) {
    copy8(d, s);
    d += 8;
    s += 8;
  }
}

// As copy_match_wide where room (the bytes writable at d, at least n) allows it, else exactly.
inline void copy_match(std::uint8_t* d, std::size_t dist, std::size_t n, std::size_t room) {
  if (room >= n + 16) {
    copy_match_wide(d, dist, n);
    return;
  }
  const std::uint8_t* s = d - dist;
  for (std::uint8_t* const end = d + n; d < end;) *d++ = *s++;
}

}  // namespace vortle::platform::dec
