// LZVN hash strategy: a hash table of three-byte prefixes whose buckets keep
// the last `ways` positions, the previous distance as an extra candidate, and
// one pending match that a better overlapping one may replace.

#include <cstring>

#include "vemra-lz/lzvn/lzvn_bytes.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

using vemralzvn_detail::common_length;
using vemralzvn_detail::load32;

namespace {

constexpr int64_t kPrefetchAhead = 8;

struct vemralzvn_state {
  const uint8_t* input;
  int64_t input_begin;  // first offset a match may refer to
  int64_t input_end;
  int64_t scan_pos;
  int64_t scan_end;
  int64_t literal_cursor;  // first input byte not yet written
  uint8_t* out;
  uint8_t* out_begin;
  uint8_t* out_limit;  // 8 bytes before the end of the output
  vemralzvn_match pending_match;
  int64_t last_distance;
};

// Hashes the first three bytes of v.
inline uint32_t bucket_of(uint32_t v, uint32_t mask) {
  return (((v & 0xFFFFFFu) * 4161u) >> 12) & mask;
}

// Length of the match at p from q, whose first four bytes agree. Long
// matches stop 16 bytes before the end, short ones before the last byte.
inline int64_t forward_length(const uint8_t* in, int64_t n, int64_t p, int64_t q) {
  const int64_t e = n - p;
  if (e > 20) return common_length(in + p, in + q, 4, e - 16, in + n);
  int64_t off = 4;
  while (off + 4 < e) {
    const uint32_t diff = load32(in + p + off) ^ load32(in + q + off);
    if (diff != 0) return off + (__builtin_ctz(diff) >> 3);
    off += 4;
  }
  return off;
}

inline bool write_match(vemralzvn_state& st, const vemralzvn_match& m) {
  uint8_t* o = st.out;
  if (!vemralzvn_emit_match(o, st.out_limit, st.input + st.literal_cursor,
                            static_cast<uint64_t>(m.begin - st.literal_cursor),
                            static_cast<uint64_t>(m.length), static_cast<uint64_t>(m.distance),
                            static_cast<uint64_t>(st.last_distance))) {
    return false;
  }
  st.out = o;
  st.literal_cursor = m.end;
  st.last_distance = m.distance;
  return true;
}

// Scan loop; W is the compile-time slot count (0: any count, `ways_rt`).
template <int W>
void vemralzvn_hash_match(vemralzvn_state& st, int32_t hash_bits, int32_t ways_rt,
                          vemralzvn_slot* slots, uint16_t* bucket_heads) {
  const uint32_t ways = W != 0 ? static_cast<uint32_t>(W) : static_cast<uint32_t>(ways_rt);
  const uint32_t mask = (1u << hash_bits) - 1;
  const uint8_t* in = st.input;
  const int64_t n = st.input_end;
  const uint32_t first = load32(in);
  auto slot = [ways](uint32_t i) -> uint32_t {
    if constexpr (W != 0) {
      return i & (static_cast<uint32_t>(W) - 1);
    } else {
      return i % ways;
    }
  };

  for (int64_t p = st.scan_pos; p < st.scan_end; ++p) {
    st.scan_pos = p;
    if (p + kPrefetchAhead + 4 <= n) {
      // The slots are far larger than the caches and read at random: ask for a bucket early.
      const uint32_t ahead = bucket_of(load32(in + p + kPrefetchAhead), mask);
      __builtin_prefetch(slots + static_cast<size_t>(ahead) * ways);
      __builtin_prefetch(bucket_heads + ahead);
    }
    const uint32_t v = load32(in + p);
    const uint32_t b = bucket_of(v, mask);
    const uint32_t head = bucket_heads[b];
    uint32_t count = head >> 8;
    uint32_t next = head & 0xFF;
    vemralzvn_slot* bucket = slots + static_cast<size_t>(b) * ways;

    if (p >= st.literal_cursor) {
      const int64_t lc = st.literal_cursor;
      vemralzvn_match best{};
      // Candidate at q whose first three bytes agree with p's.
      auto consider = [&](int64_t q, bool four, bool repeat) {
        const int64_t d = p - q;
        const int64_t end = four ? p + forward_length(in, n, p, q) : p + 3;
        int64_t begin = p;
        int64_t cq = q;
        while (begin > lc && cq > st.input_begin && in[begin - 1] == in[cq - 1]) {
          --begin;
          --cq;
        }
        const int64_t m = end - begin;
        const int64_t gain = repeat ? m - 1 : (d < 1536 ? m - 2 : m - 3);
        if (gain > best.gain || (gain == best.gain && end > best.end + 1)) {
          best = vemralzvn_match{begin, end, m, d, gain};
        }
      };

      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = slot(next + ways - 1 - k);
        const uint32_t w = bucket[i].value;
        if (((w ^ v) & 0xFFFFFFu) != 0) continue;
        const int64_t q = bucket[i].pos;
        const int64_t d = p - q;
        if (q < st.input_begin || d < 1 || d > 65535) continue;
        const bool four = w == v;
        // With the fourth byte different the gain is at most p - lc + 1.
        if (!four && p - lc + 1 < best.gain) continue;
        consider(q, four, false);
      }
      if (count < ways && ((first ^ v) & 0xFFFFFFu) == 0 && p >= 1 && p <= 65535) {
        consider(0, first == v, false);
      }
      if (st.last_distance != 0) {
        const int64_t q = p - st.last_distance;
        if (q >= st.input_begin) {
          const uint32_t w = load32(in + q);
          if (((w ^ v) & 0xFFFFFFu) == 0) consider(q, w == v, true);
        }
      }

      vemralzvn_match& pending = st.pending_match;
      if (best.length == 0) {
        if (p - lc >= 400) {
          if (pending.length != 0) {
            if (!write_match(st, pending)) return;
            pending = vemralzvn_match{};
          } else {
            // Backlog: one full 271-byte literal run.
            if (st.out_limit - st.out < 282) return;
            st.out[0] = 0xE0;
            st.out[1] = 0xFF;
            std::memcpy(st.out + 2, in + lc, 271);
            st.out += 273;
            st.literal_cursor += 271;
          }
        }
      } else if (pending.length == 0) {
        pending = best;
      } else if (pending.end <= best.begin) {
        if (!write_match(st, pending)) return;
        pending = best;
      } else {
        if (!write_match(st, best.gain > pending.gain ? best : pending)) return;
        pending = vemralzvn_match{};
      }
    }

    bucket[next] = {static_cast<int32_t>(p), v};
    next = slot(next + 1);
    if (count < ways) ++count;
    bucket_heads[b] = static_cast<uint16_t>((count << 8) | next);
  }
  st.scan_pos = st.scan_end;
}

}  // namespace

uint64_t vemralzvn_hash_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                               uint64_t src_size, int32_t hash_bits, int32_t ways,
                               vemralzvn_slot* slots, uint16_t* bucket_heads) {
  if (src_size > UINT32_MAX || dst_capacity < vemralzvn_end_size) return 0;
  const int64_t n = static_cast<int64_t>(src_size);
  vemralzvn_state st{};
  st.input = src;
  st.input_begin = 0;
  st.input_end = n;
  st.out = dst;
  st.out_begin = dst;
  st.out_limit = dst + dst_capacity - vemralzvn_end_size;
  if (n >= 8) {
    st.scan_end = n - 8;
    std::memset(bucket_heads, 0, sizeof(uint16_t) << hash_bits);
    switch (ways) {
      case 1:
        vemralzvn_hash_match<1>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 2:
        vemralzvn_hash_match<2>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 4:
        vemralzvn_hash_match<4>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 8:
        vemralzvn_hash_match<8>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 16:
        vemralzvn_hash_match<16>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 32:
        vemralzvn_hash_match<32>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 64:
        vemralzvn_hash_match<64>(st, hash_bits, ways, slots, bucket_heads);
        break;
      default:
        vemralzvn_hash_match<0>(st, hash_bits, ways, slots, bucket_heads);
        break;
    }
  }
  // A match still pending goes out with the trailing literals.
  uint8_t* o = st.out;
  if (vemralzvn_emit_literals(o, st.out_limit, src + st.literal_cursor,
                              static_cast<uint64_t>(n - st.literal_cursor))) {
    st.out = o;
    st.literal_cursor = n;
  }
  if (st.literal_cursor != n) return 0;
  if (dst + dst_capacity - st.out < static_cast<ptrdiff_t>(vemralzvn_end_size)) return 0;
  vemralzvn_write_end(st.out);
  return static_cast<uint64_t>(st.out - dst) + vemralzvn_end_size;
}

uint64_t vemralzvn_hash_encode_in(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                  uint64_t src_size, int32_t hash_bits, int32_t ways, void* area) {
  const uint64_t slots = static_cast<uint64_t>(ways) << hash_bits;
  auto* base = static_cast<uint8_t*>(area);
  auto* table = reinterpret_cast<vemralzvn_slot*>(base);
  auto* heads = reinterpret_cast<uint16_t*>(base + 8 * slots);
  return vemralzvn_hash_encode(dst, dst_capacity, src, src_size, hash_bits, ways, table, heads);
}
