// LZVN hash strategy: a hash table of three-byte prefixes whose buckets keep
// the last `ways` positions, the previous distance as an extra candidate, and
// one pending match that a better overlapping one may replace. A bucket holds
// 16-bit positions only: the bytes there are read from the input, which stays
// in the caches while the table (a quarter of the size it would have with the
// bytes beside each position) is read at random.
//
// Two forms of the table write the same bytes: up to 4 ways a bucket is one word,
// above that a ring of slots behind a head. Neither prefetches: the tables stay in
// the second-level cache, and asking for buckets early was measured not to pay.

#include <cstring>

#include "vemra-lz/lzvn/lzvn_bytes.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

using vemralzvn_detail::common_length;
using vemralzvn_detail::load32;
using vemralzvn_detail::load64;

namespace {

struct vemralzvn_state {
  const uint8_t* input;
  int64_t input_end;
  int64_t scan_pos;
  int64_t scan_end;
  int64_t literal_cursor;  // first input byte not yet written
  uint8_t* out;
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

// Scan loop; W is the compile-time slot count (0: any count, `ways_rt`). The
// hot state lives in locals and goes back to `st` when the loop ends.
template <int W>
void vemralzvn_hash_match(vemralzvn_state& st, int32_t hash_bits, int32_t ways_rt, uint16_t* slots,
                          uint16_t* bucket_heads) {
  const uint32_t ways = W != 0 ? static_cast<uint32_t>(W) : static_cast<uint32_t>(ways_rt);
  const uint32_t mask = (1u << hash_bits) - 1;
  const uint8_t* in = st.input;
  const int64_t n = st.input_end;
  const int64_t scan_end = st.scan_end;
  uint8_t* const out_limit = st.out_limit;
  const uint32_t first = load32(in);
  auto slot = [=](uint32_t i) -> uint32_t {
    if constexpr (W != 0) {
      return i & (static_cast<uint32_t>(W) - 1);
    } else {
      return i % ways;
    }
  };

  uint8_t* out = st.out;
  int64_t cursor = st.literal_cursor;
  int64_t last = st.last_distance;
  vemralzvn_match pending = st.pending_match;
  auto save = [&] {
    st.out = out;
    st.literal_cursor = cursor;
    st.last_distance = last;
    st.pending_match = pending;
  };
  auto emit = [&](const vemralzvn_match& m) -> bool {
    uint8_t* o = out;
    if (!vemralzvn_emit_match(o, out_limit, in + cursor, static_cast<uint64_t>(m.begin - cursor),
                              static_cast<uint64_t>(m.length), static_cast<uint64_t>(m.distance),
                              static_cast<uint64_t>(last))) {
      return false;
    }
    out = o;
    cursor = m.end;
    last = m.distance;
    return true;
  };
  // Records position p (bytes v) in its bucket: the slot after the newest.
  auto record = [&](int64_t p, uint32_t b, uint32_t head) {
    uint32_t count = head >> 8;
    const uint32_t next = head & 0xFF;
    slots[static_cast<size_t>(b) * ways + next] = static_cast<uint16_t>(p);
    if (count < ways) ++count;
    bucket_heads[b] = static_cast<uint16_t>((count << 8) | slot(next + 1));
  };

  int64_t p = st.scan_pos;
  while (p < scan_end) {
    // Positions that an emitted match covers are only recorded.
    for (const int64_t stop = cursor < scan_end ? cursor : scan_end; p < stop; ++p) {
      const uint32_t v = load32(in + p);
      const uint32_t b = bucket_of(v, mask);
      record(p, b, bucket_heads[b]);
    }
    if (p >= scan_end) break;

    const uint32_t v = load32(in + p);
    const uint32_t b = bucket_of(v, mask);
    const uint32_t head = bucket_heads[b];
    const uint32_t count = head >> 8;
    const uint32_t next = head & 0xFF;
    const uint16_t* bucket = slots + static_cast<size_t>(b) * ways;
    const int64_t lc = cursor;
    vemralzvn_match best{};
    // Candidate at q whose first three bytes agree with p's.
    auto consider = [&](int64_t q, bool four, bool repeat) {
      const int64_t d = p - q;
      const int64_t end = four ? p + forward_length(in, n, p, q) : p + 3;
      int64_t begin = p;
      int64_t cq = q;
      while (begin > lc && cq > 0 && in[begin - 1] == in[cq - 1]) {
        --begin;
        --cq;
      }
      const int64_t m = end - begin;
      const int64_t gain = repeat ? m - 1 : (d < 1536 ? m - 2 : m - 3);
      if (gain > best.gain || (gain == best.gain && end > best.end + 1)) {
        best = vemralzvn_match{begin, end, m, d, gain};
      }
    };
    // Slot i: its position's four bytes come from the input, which stays in the caches.
    auto visit = [&](uint32_t i) {
      const int64_t q = bucket[i];
      const uint32_t w = load32(in + q);
      if (((w ^ v) & 0xFFFFFFu) != 0) return;
      const bool four = w == v;
      // With the fourth byte different the gain is at most p - lc + 1.
      if (!four && p - lc + 1 < best.gain) return;
      consider(q, four, false);
    };

    // The bucket's slots, newest first. Positions are below 65536 - 8, so every distance is
    // in range.
    for (uint32_t k = 0; k < count; ++k) visit(slot(next + ways - 1 - k));
    if (count < ways && ((first ^ v) & 0xFFFFFFu) == 0 && p >= 1 && p <= 65535) {
      consider(0, first == v, false);
    }
    if (last != 0) {
      const int64_t q = p - last;
      if (q >= 0) {
        const uint32_t w = load32(in + q);
        if (((w ^ v) & 0xFFFFFFu) == 0) consider(q, w == v, true);
      }
    }

    if (best.length == 0) {
      if (p - lc >= 400) {
        if (pending.length != 0) {
          if (!emit(pending)) return save();
          pending = vemralzvn_match{};
        } else {
          // Backlog: one full 271-byte literal run.
          if (out_limit - out < 282) return save();
          out[0] = 0xE0;
          out[1] = 0xFF;
          std::memcpy(out + 2, in + lc, 271);
          out += 273;
          cursor += 271;
        }
      }
    } else if (pending.length == 0) {
      pending = best;
    } else if (pending.end <= best.begin) {
      if (!emit(pending)) return save();
      pending = best;
    } else {
      if (!emit(best.gain > pending.gain ? best : pending)) return save();
      pending = vemralzvn_match{};
    }

    record(p, b, head);
    ++p;
  }
  save();
  st.scan_pos = scan_end;
}

// Scan loop for 1, 2 or 4 slots per bucket, each bucket one word B of 16-bit lanes holding
// position + 1, the newest in the lowest lane: an insertion is a shift, the valid slots are the
// nonzero lanes, newest first, and a bucket is read with one load. Instead of clearing the
// buckets, a bitmap with one bit per bucket tells the ones written in this call (2^hash_bits
// bits against 2^hash_bits words). Same candidates in the same order as the ring form.
//
// The start entry needs no look here: while a bucket has room it still holds every position
// recorded there, and the only bucket whose bytes can agree with the start's is the start's own,
// which then holds position 0 as its oldest slot, examined just before with the same result.
template <typename B>
void vemralzvn_hash_match_packed(vemralzvn_state& st, int32_t hash_bits, B* buckets,
                                 uint64_t* written) {
  constexpr int kLanes = static_cast<int>(sizeof(B) / 2);
  const uint32_t mask = (1u << hash_bits) - 1;
  const uint8_t* const in = st.input;
  const int64_t n = st.input_end;
  const int64_t scan_end = st.scan_end;

  int64_t cursor = st.literal_cursor;
  int64_t last = st.last_distance;
  vemralzvn_match pending = st.pending_match;
  auto save = [&] {
    st.literal_cursor = cursor;
    st.last_distance = last;
    st.pending_match = pending;
  };
  // Writes m as a match step; false when the output is full.
  auto emit = [&](const vemralzvn_match& m) -> bool {
    if (!vemralzvn_emit_match(st.out, st.out_limit, in + cursor,
                              static_cast<uint64_t>(m.begin - cursor),
                              static_cast<uint64_t>(m.length), static_cast<uint64_t>(m.distance),
                              static_cast<uint64_t>(last))) {
      return false;
    }
    cursor = m.end;
    last = m.distance;
    return true;
  };
  auto held_in = [&](uint32_t b) -> uint64_t {
    return ((written[b >> 6] >> (b & 63)) & 1) != 0 ? static_cast<uint64_t>(buckets[b]) : 0;
  };
  // Records position p in bucket b, whose slots were `held`.
  auto store = [&](int64_t p, uint32_t b, uint64_t held) {
    written[b >> 6] |= uint64_t{1} << (b & 63);
    buckets[b] = static_cast<B>((held << 16) | static_cast<uint64_t>(p + 1));
  };

  int64_t p = st.scan_pos;
  while (p < scan_end) {
    // Positions that an emitted match covers are only recorded.
    if (p < cursor) {
      for (const int64_t stop = cursor < scan_end ? cursor : scan_end; p < stop; ++p) {
        const uint32_t b = bucket_of(load32(in + p), mask);
        store(p, b, held_in(b));
      }
      continue;
    }

    // The eight bytes at p are in the input: p < n - 8.
    const uint64_t v8 = load64(in + p);
    const uint32_t v = static_cast<uint32_t>(v8);
    const uint32_t b = bucket_of(v, mask);
    const uint64_t held = held_in(b);
    // The candidates come from `held`: p can go into the table now.
    store(p, b, held);
    const int64_t lc = cursor;
    int64_t best_begin = 0, best_end = 0, best_distance = 0, best_gain = 0;
    // Backward extension of p from q: equal bytes before both, at most down to the literal
    // cursor and the input's start. Eight at a time from the top; byte by byte past that.
    auto backward = [&](int64_t q) -> int64_t {
      const int64_t limit = p - lc < q ? p - lc : q;
      int64_t back = 0;
      if (q >= 8) {
        const uint64_t x = load64(in + p - 8) ^ load64(in + q - 8);
        back = __builtin_clzll(x | 1) >> 3;
        if (x == 0) back = 8;
        if (back > limit) back = limit;
        if (back < 8 || limit == 8) return back;
      }
      while (back < limit && in[p - back - 1] == in[q - back - 1]) ++back;
      return back;
    };
    // Forward extension when the eight bytes at q and p agree (both rules of the scan).
    auto forward_long = [&](int64_t q) { return forward_length(in, n, p, q); };
    // Candidates replace the best in order: a larger gain, or an equal one that ends more than
    // one byte later.
    auto offer = [&](bool ok, int64_t begin, int64_t end, int64_t q, int64_t gain) {
      const bool better = ok & ((gain > best_gain) | ((gain == best_gain) & (end > best_end + 1)));
      best_begin = better ? begin : best_begin;
      best_end = better ? end : best_end;
      best_distance = better ? p - q : best_distance;
      best_gain = better ? gain : best_gain;
    };
    // Forward extension stops 16 bytes before the end when the rest is longer than 20.
    const int64_t cap = n - p > 20 ? n - p - 16 : 64;

    if (held != 0) {
      // The bucket's slots, newest first, as a fixed unrolled sequence: no loop over the count,
      // no early rejection, and each match's reach from one 8-byte comparison each way. Those
      // branches (slot count, fourth byte, extension loops) were the ones mispredicted most.
      // An empty slot reads p - 1 and counts for nothing. Positions are below 65536 - 8, so
      // every distance is in range.
#pragma GCC unroll 4
      for (int i = 0; i < kLanes; ++i) {
        const int64_t lane = static_cast<int64_t>((held >> (16 * i)) & 0xFFFF);
        const int64_t q = lane != 0 ? lane - 1 : p - 1;
        const uint64_t x = load64(in + q) ^ v8;
        const bool ok = lane != 0 && (x & 0xFFFFFFu) == 0;
        // Three equal bytes then a difference is a three-byte match; four to seven end at the
        // first difference under either extension rule.
        int64_t len = __builtin_ctzll(x | (uint64_t{1} << 63)) >> 3;
        if (x == 0) len = ok ? forward_long(q) : 8;
        len = len < cap ? len : cap;
        const int64_t back = backward(q);
        const int64_t cut = p - q < 1536 ? 2 : 3;
        offer(ok, p - back, p + len, q, len + back - cut);
      }
    }
    if (last != 0 && p >= last) {
      const int64_t q = p - last;
      const uint32_t x = load32(in + q) ^ v;
      if ((x & 0xFFFFFFu) == 0) {
        const int64_t len = x != 0 ? 3 : forward_length(in, n, p, q);
        const int64_t back = backward(q);
        offer(true, p - back, p + len, q, len + back - 1);
      }
    }

    ++p;
    if (best_end == 0) {
      if (p - 1 - lc < 400) continue;
      if (pending.length != 0) {
        if (!emit(pending)) return save();
        pending = vemralzvn_match{};
      } else {
        // Backlog: one full 271-byte literal run.
        uint8_t*& out = st.out;
        if (st.out_limit - out < 282) return save();
        out[0] = 0xE0;
        out[1] = 0xFF;
        std::memcpy(out + 2, in + lc, 271);
        out += 273;
        cursor += 271;
      }
      continue;
    }
    const vemralzvn_match best{best_begin, best_end, best_end - best_begin, best_distance,
                               best_gain};
    if (pending.length == 0) {
      pending = best;
    } else if (pending.end <= best.begin) {
      if (!emit(pending)) return save();
      pending = best;
    } else {
      if (!emit(best.gain > pending.gain ? best : pending)) return save();
      pending = vemralzvn_match{};
    }
  }
  save();
  st.scan_pos = scan_end;
}

// One, two or four slots fit a word: the slots area holds the words, the heads area the bitmap
// of written buckets.
template <typename B>
void run_packed(vemralzvn_state& st, int32_t hash_bits, uint16_t* slots, uint16_t* bucket_heads) {
  auto* written = reinterpret_cast<uint64_t*>(bucket_heads);
  std::memset(written, 0, ((size_t{1} << hash_bits) + 63) / 64 * 8);
  vemralzvn_hash_match_packed<B>(st, hash_bits, reinterpret_cast<B*>(slots), written);
}

template <int W>
void run_ring(vemralzvn_state& st, int32_t hash_bits, int32_t ways, uint16_t* slots,
              uint16_t* bucket_heads) {
  std::memset(bucket_heads, 0, sizeof(uint16_t) << hash_bits);
  vemralzvn_hash_match<W>(st, hash_bits, ways, slots, bucket_heads);
}

}  // namespace

namespace {

// The driver around a scan: state, trailing literals, end marker. `scan` runs the loop (only
// for inputs of 8 bytes or more).
template <typename Scan>
uint64_t hash_drive(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src, uint64_t src_size,
                    Scan&& scan) {
  if (src_size > UINT32_MAX || dst_capacity < vemralzvn_end_size) return 0;
  const int64_t n = static_cast<int64_t>(src_size);
  vemralzvn_state st{};
  st.input = src;
  st.input_end = n;
  st.out = dst;
  st.out_limit = dst + dst_capacity - vemralzvn_end_size;
  if (n >= 8) {
    st.scan_end = n - 8;
    scan(st);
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

}  // namespace

uint64_t vemralzvn_hash_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                               uint64_t src_size, int32_t hash_bits, int32_t ways, uint16_t* slots,
                               uint16_t* bucket_heads) {
  return hash_drive(dst, dst_capacity, src, src_size, [&](vemralzvn_state& st) {
    switch (ways) {
      case 1:
        run_packed<uint16_t>(st, hash_bits, slots, bucket_heads);
        break;
      case 2:
        run_packed<uint32_t>(st, hash_bits, slots, bucket_heads);
        break;
      case 4:
        run_packed<uint64_t>(st, hash_bits, slots, bucket_heads);
        break;
      case 8:
        run_ring<8>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 16:
        run_ring<16>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 32:
        run_ring<32>(st, hash_bits, ways, slots, bucket_heads);
        break;
      case 64:
        run_ring<64>(st, hash_bits, ways, slots, bucket_heads);
        break;
      default:
        run_ring<0>(st, hash_bits, ways, slots, bucket_heads);
        break;
    }
  });
}

uint64_t vemralzvn_hash_encode_ring(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                    uint64_t src_size, int32_t hash_bits, int32_t ways,
                                    uint16_t* slots, uint16_t* bucket_heads) {
  return hash_drive(dst, dst_capacity, src, src_size, [&](vemralzvn_state& st) {
    run_ring<0>(st, hash_bits, ways, slots, bucket_heads);
  });
}

uint64_t vemralzvn_hash_encode_in(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                  uint64_t src_size, int32_t hash_bits, int32_t ways, void* area) {
  const uint64_t slots = static_cast<uint64_t>(ways) << hash_bits;
  auto* table = static_cast<uint16_t*>(area);
  return vemralzvn_hash_encode(dst, dst_capacity, src, src_size, hash_bits, ways, table,
                               table + slots);
}
