// Hash strategy: buckets of the most recent positions per 4-byte hash, filtered by 8-bit tags,
// a repeat candidate one byte ahead, and optional lazy evaluation.
#include <immintrin.h>

#include <bit>

#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

// Bucket search stops at the first candidate farther back than this. Repeat distances come from
// matches already taken, so they stay within it too.
constexpr int64_t kMaxDistance = 262139;

// A length of 0 means no candidate was found. The start can lie past the scan position, as for a
// repeat found one byte ahead.
struct Match {
  int64_t start = 0;
  int64_t dist = 0;
  uint32_t length = 0;
};

// Bits needed for a distance; a distance equal to the repeat distance costs nothing.
inline int32_t distance_bits(int64_t d, int64_t rep) {
  if (d == rep) return 0;
  // The cost is the bit width of d: 255 costs 8, 256 costs 9.
  return 64 - std::countl_zero(static_cast<uint64_t>(d));
}

// Flat arrays supplied by the caller. Bucket b owns entries b * ways up to (b + 1) * ways - 1 of
// positions and tags, and one cursor naming the slot to write next.
struct Tables {
  uint32_t* positions;
  uint8_t* tags;
  uint16_t* cursors;
  int32_t shift;  // 32 - hash_bits
};

// Slots of the bucket at `base` whose tag equals `tag`, bit i for slot i.
template <int WAYS>
inline uint64_t tag_mask(const uint8_t* tags, uint8_t tag, int32_t ways) {
  // WAYS 0 selects the runtime count; a positive WAYS turns the branches below into compile-time
  // choices.
  const int32_t w = WAYS > 0 ? WAYS : ways;
  if (w <= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags));
    const uint32_t m = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(tag)))));
    // With fewer than 16 ways the load also covers tags of following buckets, so their bits are
    // cut off.
    return w == 16 ? m : (m & ((1u << w) - 1));
  }
  uint64_t mask = 0;
  if (w % 32 == 0) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(tag));
    for (int32_t i = 0; i < w; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tags + i));
      // The cast to uint32_t keeps a set top bit from sign-extending into the upper half of the
      // mask.
      mask |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, t)))} << i;
    }
  } else {
    // 16 bytes at a time: a load never reaches more than 15 bytes past the bucket, which the
    // spare bytes behind the last bucket cover.
    const __m128i t = _mm_set1_epi8(static_cast<char>(tag));
    for (int32_t i = 0; i < w; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + i));
      mask |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, t)))} << i;
    }
  }
  // Shifting by 64 is undefined, so a full 64-way mask is returned as it is.
  return w == 64 ? mask : (mask & ((uint64_t{1} << w) - 1));
}

template <int WAYS>
class HashRun {
 public:
  HashRun(vemralzfse_state* s, const Tables& t, int32_t ways)
      : s_(s), in_(s->input), n_(s->input_size), t_(t), ways_(WAYS > 0 ? WAYS : ways) {}

  // Starts loading the bucket of position q, which a search will soon need.
  inline void prefetch(int64_t q) const {
    const uint32_t x = vemralzfse_load32(in_ + q);
    const uint32_t bucket = (x * 0x9E3779B1u) >> t_.shift;
    const uint64_t base = uint64_t{bucket} * ways_;
    __builtin_prefetch(t_.tags + base);
    __builtin_prefetch(t_.positions + base);
    __builtin_prefetch(t_.cursors + bucket);
  }

  // Bucket search at p, then p is inserted. Answers the best candidate.
  __attribute__((always_inline)) inline Match search(int64_t p) {
    const uint32_t x = vemralzfse_load32(in_ + p);
    const uint32_t bucket = (x * 0x9E3779B1u) >> t_.shift;
    uint8_t tag = static_cast<uint8_t>((x * 0x85EBCA77u) >> 24);
    // Tag 0 is never stored or looked up, so a slot whose tag byte is still zero cannot match.
    if (tag == 0) tag = 1;
    const uint64_t base = uint64_t{bucket} * ways_;
    uint8_t* tags = t_.tags + base;
    uint32_t* pos = t_.positions + base;
    const uint32_t cur = t_.cursors[bucket];
    uint64_t m = tag_mask<WAYS>(tags, tag, ways_);
    Match best;
    if (m != 0) {
      // Rotate so that slot cur - 1 (the newest) is the highest bit and slot cur the lowest.
      const uint64_t full = ways_ == 64 ? ~uint64_t{0} : ((uint64_t{1} << ways_) - 1);
      // Example with 4 ways, cur 1 and m 0b0011: r is 0b1001. Bit 3 maps back to slot 0, the
      // newest, and bit 0 to slot 1, the oldest. Cursor 0 is handled apart because a 64-way bucket
      // would otherwise shift by 64.
      const uint64_t r = cur == 0 ? m : (((m >> cur) | (m << (ways_ - cur))) & full);
      const uint32_t cap = static_cast<uint32_t>(n_ - p - 8);
      uint64_t rm = r;
      while (rm != 0) {
        const int bit = 63 - std::countl_zero(rm);
        rm &= ~(uint64_t{1} << bit);
        uint32_t slot = static_cast<uint32_t>(bit) + cur;
        if (slot >= static_cast<uint32_t>(ways_)) slot -= ways_;
        const int64_t c = pos[slot];
        // Candidates come newest first, so the remaining ones are taken to be farther still.
        if (p - c > kMaxDistance) break;
        // Different values can share bucket and tag. This check also establishes the four equal
        // bytes that the length count starts from.
        if (vemralzfse_load32(in_ + c) != x) continue;
        if (best.length == cap) break;
        // A longer match must agree at this byte, so one comparison spares a full length count. On
        // equal lengths the earlier, more recent candidate stays.
        if (best.length > 0 && in_[c + best.length] != in_[p + best.length]) continue;
        const uint32_t len = vemralzfse_match_length(in_ + p, in_ + c, 4, cap);
        if (len > best.length) {
          best.length = len;
          best.dist = p - c;
        }
      }
    }
    best.start = p;
    // Inserting after the lookup keeps p from finding itself at distance 0.
    pos[cur] = static_cast<uint32_t>(p);
    tags[cur] = tag;
    t_.cursors[bucket] =
        static_cast<uint16_t>(cur + 1 == static_cast<uint32_t>(ways_) ? 0 : cur + 1);
    return best;
  }

  // Enters a position covered by a match without searching it. Hash, tag and cursor handling must
  // stay identical to search, or these entries would not be found.
  inline void insert(int64_t p) {
    const uint32_t x = vemralzfse_load32(in_ + p);
    const uint32_t bucket = (x * 0x9E3779B1u) >> t_.shift;
    uint8_t tag = static_cast<uint8_t>((x * 0x85EBCA77u) >> 24);
    if (tag == 0) tag = 1;
    const uint64_t base = uint64_t{bucket} * ways_;
    const uint32_t cur = t_.cursors[bucket];
    t_.positions[base + cur] = static_cast<uint32_t>(p);
    t_.tags[base + cur] = tag;
    t_.cursors[bucket] =
        static_cast<uint16_t>(cur + 1 == static_cast<uint32_t>(ways_) ? 0 : cur + 1);
  }

  // Repeat match at q with distance r (r != 0), 0 when its first four bytes differ.
  inline uint32_t repeat_at(int64_t q, int64_t r) const {
    if (vemralzfse_load32(in_ + q) != vemralzfse_load32(in_ + q - r)) return 0;
    return vemralzfse_match_length(in_ + q, in_ + q - r, 4, static_cast<uint32_t>(n_ - q - 8));
  }

  template <bool LAZY>
  int32_t run(int32_t lazy_steps) {
    // Stopping 16 bytes early keeps the four-byte loads at p + 1 inside the input and the length
    // cap, which ends 8 bytes before the input does, above the four bytes already compared.
    const int64_t end = n_ - 16;
    // Position 0 has nothing before it, so scanning starts at 1. A later call resumes from the
    // stored position, but with no repeat distance.
    int64_t p = s_->scan_pos > 1 ? s_->scan_pos : 1;
    int64_t rep = 0;
    while (p < end) {
      uint32_t rep_len = 0;
      prefetch(p + 1);
      if (rep != 0) rep_len = repeat_at(p + 1, rep);
      const Match h = search(p);
      Match cur;
      // A tie goes to the repeat, which has no distance cost.
      if (h.length > rep_len) {
        cur = h;
      } else if (rep_len > 0) {
        cur = {p + 1, rep, rep_len};
      } else {
        // Miss: the step grows by one for every 256 pending literals.
        p += ((p - s_->literal_cursor) >> 8) + 1;
        if (p - s_->literal_cursor >= 2521) {
          const int64_t lit_end = s_->literal_cursor + 315;
          // A long run without matches is handed on in pieces: a step of length 0 that ends 315
          // bytes after the literal cursor.
          if (vemralzfse_push_or_emit(s_, {lit_end, lit_end - 1, 0}) != 0) {
            s_->scan_pos = p;
            return -2;
          }
        }
        continue;
      }
      int64_t last = p;
      if (LAZY && p + 1 < end) {
        int32_t steps = 1;
        for (int64_t q = p + 1;; ++q) {
          // A later match must beat the current one by more than 4 points, or 7 from the second
          // look on. Length 5 at distance 1000 scores 20 - 10 + 4 = 14; one byte later, length 6
          // at distance 5000 gives 24 - 13 = 11 and loses, while length 7 gives 15 and wins.
          const int32_t score = 4 * static_cast<int32_t>(cur.length) -
                                distance_bits(cur.dist, rep) + 4 + (steps >= 2 ? 3 : 0);
          int32_t to_beat = score;
          bool improved = false;
          if (rep != 0) {
            const uint32_t rl = repeat_at(q, rep);
            if (4 * static_cast<int32_t>(rl) > score) {
              cur = {q, rep, rl};
              // Having just won, the repeat sets the bar for the bucket search at the same q, this
              // time without the bonus.
              to_beat = 4 * static_cast<int32_t>(rl);
              improved = true;
            }
          }
          const Match hq = search(q);
          // Search has inserted q, so the insertion loop after the match must begin behind it.
          last = q;
          if (hq.length > 0 &&
              4 * static_cast<int32_t>(hq.length) - distance_bits(hq.dist, rep) > to_beat) {
            cur = hq;
            improved = true;
          }
          // An improvement restarts the count, so looking ahead ends after lazy_steps failures in
          // a row or at the end limit.
          steps = improved ? 1 : steps + 1;
          if (steps > lazy_steps || q + 1 >= end) break;
        }
      }
      // Backward extension over equal bytes before the match.
      while (cur.start > s_->literal_cursor && cur.start - cur.dist > 0 &&
             in_[cur.start - 1] == in_[cur.start - cur.dist - 1]) {
        // Start falls as length grows, so the match end and distance stay fixed. The literal
        // cursor is the lower limit, and the source may reach position 0, which is never inserted
        // itself.
        --cur.start;
        ++cur.length;
      }
      if (!vemralzfse_append_simple(s_, cur.start, cur.start - cur.dist, cur.length)) {
        const vemralzfse_step st{cur.start, cur.start - cur.dist, static_cast<int32_t>(cur.length)};
        if (vemralzfse_push_or_emit(s_, st) != 0) {
          s_->scan_pos = p;
          return -2;
        }
      }
      rep = cur.dist;
      const int64_t match_end = cur.start + cur.length;
      const int64_t ins_end = match_end < end ? match_end : end;
      // Positions inside the match become candidates for later searches, up to the limit where
      // four-byte loads are still used.
      for (int64_t i = last + 1; i < ins_end; ++i) insert(i);
      p = match_end;
    }
    s_->scan_pos = p;
    return 0;
  }

 private:
  vemralzfse_state* s_;
  const uint8_t* in_;
  int64_t n_;
  Tables t_;
  int32_t ways_;
};

template <int WAYS>
int32_t run_with(vemralzfse_state* s, const Tables& t, int32_t ways, int32_t lazy_steps) {
  HashRun<WAYS> r(s, t, ways);
  return lazy_steps >= 1 ? r.template run<true>(lazy_steps) : r.template run<false>(lazy_steps);
}

}  // namespace

// Needs 1 to 64 ways, at least one hash bit, and spare bytes behind the tags for the 16-byte
// loads. Returns 0 when the scan finishes, or -2 when a step could not be pushed or emitted.
int32_t vemralzfse_hash_encode(vemralzfse_state* s, int32_t hash_bits, int32_t ways,
                               int32_t lazy_steps, uint32_t* positions, uint8_t* tags,
                               uint16_t* cursors) {
  const Tables t{positions, tags, cursors, 32 - hash_bits};
  switch (ways) {
    case 4:
      return run_with<4>(s, t, ways, lazy_steps);
    case 8:
      return run_with<8>(s, t, ways, lazy_steps);
    case 16:
      return run_with<16>(s, t, ways, lazy_steps);
    case 32:
      return run_with<32>(s, t, ways, lazy_steps);
    default:
      // Other counts, such as 24 or 64, share one instance that reads the count at run time.
      return run_with<0>(s, t, ways, lazy_steps);
  }
}
