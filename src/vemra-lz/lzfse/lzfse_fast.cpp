// Fast strategy: one or two tables of the last position per hash, very few candidates per
// position, and a search step that grows with the pending literal run.
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

// Scans the input once from left to right and turns repeats into matches pushed to the encoder
// state. The entry point maps the runtime options to a template instance, whose run loop asks find
// for a match, widens it backwards, pushes it and goes on at its end. Table entries are only
// hints: the bytes are compared before a candidate counts, and the tables must start zeroed. The
// literal cursor in the state marks where the pending literals begin, and both the step size and
// the backward widening depend on it.
constexpr uint64_t kGolden64 = 0xCF1BBCDCB7A56463ull;

struct Found {
  int64_t start;
  int64_t from;
  uint32_t length;  // 0: none
};

// VARIANT: 1 single table, 2 two tables, 3 single with look-ahead, 4 two with look-ahead.
template <int VARIANT, int LEN>
class FastRun {
  static constexpr bool kLong = VARIANT == 2 || VARIANT == 4;
  static constexpr bool kLazy = VARIANT == 3 || VARIANT == 4;

 public:
  FastRun(vemralzfse_state* s, int32_t hash_bits, uint16_t* st, uint16_t* lt)
      : s_(s), in_(s->input), n_(s->input_size), hb_(hash_bits), short_(st), long_(lt) {}

  inline uint32_t short_hash(int64_t p) const {
    if constexpr (LEN == 4) {
      return (vemralzfse_load32(in_ + p) * 0x9E3779B1u) >> (32 - hb_);
    } else {
      // The shift drops the bytes past LEN: for LEN 5 it is 24, which leaves the first five bytes
      // of a little-endian load. Eight bytes are read all the same.
      const uint64_t x = vemralzfse_load64(in_ + p) << (64 - 8 * LEN);
      return static_cast<uint32_t>((x * kGolden64) >> (64 - hb_));
    }
  }
  inline uint32_t long_hash(int64_t p) const {
    return static_cast<uint32_t>((vemralzfse_load64(in_ + p) * kGolden64) >> (64 - hb_));
  }
  // With n 100 and s 50 the limit is 42, which is position 92, eight bytes short of the end.
  // Searched starts reach at most n - 16, so the result is at least 8 and does not wrap.
  inline uint32_t cap(int64_t s) const { return static_cast<uint32_t>(n_ - s - 8); }
  inline bool eq4(int64_t a, int64_t b) const {
    return vemralzfse_load32(in_ + a) == vemralzfse_load32(in_ + b);
  }
  inline bool eq8(int64_t a, int64_t b) const {
    return vemralzfse_load64(in_ + a) == vemralzfse_load64(in_ + b);
  }
  inline uint32_t measure(int64_t s, int64_t c, uint32_t known) const {
    return vemralzfse_match_length(in_ + s, in_ + c, known, cap(s));
  }
  // Looks a table up at q and stores q there; answers the old entry.
  inline int64_t swap_short(int64_t q) {
    const uint32_t h = short_hash(q);
    const int64_t c = short_[h];
    short_[h] = static_cast<uint16_t>(q);
    return c;
  }
  inline int64_t swap_long(int64_t q) {
    const uint32_t h = long_hash(q);
    const int64_t c = long_[h];
    long_[h] = static_cast<uint16_t>(q);
    return c;
  }

  // Best match at q for the look-ahead variants (q stored in the tables).
  inline Found best_at(int64_t q) {
    if constexpr (kLong) {
      const int64_t cl = swap_long(q);
      const int64_t cs = swap_short(q);
      Found f{q, 0, 0};
      if (eq8(cl, q)) f = {q, cl, measure(q, cl, 8)};
      // The long candidate is not measured twice, and a short one wins only when strictly longer.
      if (cs != cl && eq4(cs, q)) {
        const uint32_t len = measure(q, cs, 4);
        if (len > f.length) f = {q, cs, len};
      }
      return f;
    } else {
      const int64_t c = swap_short(q);
      if (!eq4(c, q)) return {q, 0, 0};
      return {q, c, measure(q, c, 4)};
    }
  }

  // The match chosen at p, or length 0 for a miss.
  inline Found find(int64_t p, int64_t rep, int64_t end) {
    // Byte p usually broke the previous distance when the last match ended there, so the repeat is
    // tested one byte later. A rep of 0 means no match yet.
    const bool rep_ok = rep != 0 && eq4(p + 1, p + 1 - rep);
    if constexpr (VARIANT == 1) {
      const int64_t c0 = swap_short(p);
      // Both positions are stored before any return. In a run of equal bytes they share a slot, so
      // c1 is p and the distance is 1.
      const int64_t c1 = swap_short(p + 1);
      if (rep_ok) return {p + 1, p + 1 - rep, measure(p + 1, p + 1 - rep, 4)};
      if (eq4(c0, p)) return {p, c0, measure(p, c0, 4)};
      if (eq4(c1, p + 1)) return {p + 1, c1, measure(p + 1, c1, 4)};
      return {p, 0, 0};
    } else if constexpr (VARIANT == 2) {
      const int64_t cs = swap_short(p);
      const int64_t cl = swap_long(p);
      if (rep_ok) return {p + 1, p + 1 - rep, measure(p + 1, p + 1 - rep, 4)};
      if (eq8(cl, p)) return {p, cl, measure(p, cl, 8)};
      if (eq4(cs, p)) {
        // A short hit is given up if an eight-byte match starts one byte later.
        const int64_t c1 = swap_long(p + 1);
        if (eq8(c1, p + 1)) return {p + 1, c1, measure(p + 1, c1, 8)};
        return {p, cs, measure(p, cs, 4)};
      }
      return {p, 0, 0};
    } else {
      if (rep_ok) {
        // This return bypasses best_at, so p is stored here.
        swap_short(p);
        if constexpr (kLong) swap_long(p);
        return {p + 1, p + 1 - rep, measure(p + 1, p + 1 - rep, 4)};
      }
      const Found f0 = best_at(p);
      if (f0.length == 0) return f0;
      if (p + 1 >= end) return f0;
      const Found f1 = best_at(p + 1);
      // Each later start must gain two bytes: against a length of 6 the next needs 8, and the one
      // after that 10.
      if (f1.length == 0 || f1.length < f0.length + 2) return f0;
      if (p + 2 >= end) return f1;
      const Found f2 = best_at(p + 2);
      if (f2.length != 0 && f2.length >= f1.length + 2) return f2;
      return f1;
    }
  }

  int32_t run(int32_t skip_shift, int32_t max_step) {
    // The single-table search has already stored p + 1 on a miss. A step of 1 would find that
    // position as its own candidate, at distance 0, so the step is at least 2 even when max_step
    // is 1.
    constexpr int64_t k = VARIANT == 1 ? 2 : 1;
    const int64_t step_cap = max_step > k ? max_step : k;
    // Signed, so a short input gives a negative end and the loop is skipped.
    const int64_t end = n_ - 16;
    // Zeroed entries read as position 0, so a search at 0 would match itself; starting at 1 avoids
    // this.
    int64_t p = s_->scan_pos > 1 ? s_->scan_pos : 1;
    int64_t rep = 0;
    while (p < end) {
      Found f = find(p, rep, end);
      if (f.length == 0) {
        // With 256 pending literals, skip_shift 6 and k 2 the step is 4 + 2 = 6, before the cap.
        int64_t step = ((p - s_->literal_cursor) >> skip_shift) + k;
        p += step < step_cap ? step : step_cap;
        if (p - s_->literal_cursor > 2520) {
          // Past 8 * 315 pending literals, a step of 315 literals with match length 0 is pushed;
          // its distance is 1.
          const int64_t lit_end = s_->literal_cursor + 315;
          if (vemralzfse_push_or_emit(s_, {lit_end, lit_end - 1, 0}) != 0) {
            s_->scan_pos = p;
            return -2;
          }
        }
        continue;
      }
      // Stops at the literal cursor, since earlier bytes are already covered, and at the start of
      // the input. Start 100, from 40, length 5 with two more equal bytes becomes 98, 38, 7:
      // distance 60 and end 105 are unchanged.
      while (f.start > s_->literal_cursor && f.from > 0 && in_[f.start - 1] == in_[f.from - 1]) {
        --f.start;
        --f.from;
        ++f.length;
      }
      if (!vemralzfse_append_simple(s_, f.start, f.from, f.length)) {
        if (vemralzfse_push_or_emit(s_, {f.start, f.from, static_cast<int32_t>(f.length)}) != 0) {
          s_->scan_pos = p;
          return -2;
        }
      }
      rep = f.start - f.from;
      const int64_t e = f.start + f.length;
      if (e < end) {
        // The bytes inside a match are not searched, so a few of its positions are stored for
        // later lookups. Past end no lookup follows, so this is skipped.
        short_[short_hash(f.start + 2)] = static_cast<uint16_t>(f.start + 2);
        short_[short_hash(e - 2)] = static_cast<uint16_t>(e - 2);
        if constexpr (kLong) {
          long_[long_hash(f.start + 2)] = static_cast<uint16_t>(f.start + 2);
          long_[long_hash(e - 1)] = static_cast<uint16_t>(e - 1);
        }
      }
      p = e;
    }
    s_->scan_pos = p;
    return 0;
  }

 private:
  vemralzfse_state* s_;
  const uint8_t* in_;
  int64_t n_;
  int32_t hb_;
  uint16_t* short_;
  uint16_t* long_;
};

template <int VARIANT, int LEN>
int32_t run(vemralzfse_state* s, int32_t hb, int32_t skip_shift, int32_t max_step, uint16_t* st,
            uint16_t* lt) {
  FastRun<VARIANT, LEN> r(s, hb, st, lt);
  return r.run(skip_shift, max_step);
}

template <int VARIANT>
int32_t run_len(vemralzfse_state* s, int32_t hb, int32_t len, int32_t skip_shift, int32_t max_step,
                uint16_t* st, uint16_t* lt) {
  // Turns the runtime length into a template argument, so the hash shift is a compile-time
  // constant.
  switch (len) {
    case 4:
      return run<VARIANT, 4>(s, hb, skip_shift, max_step, st, lt);
    case 5:
      return run<VARIANT, 5>(s, hb, skip_shift, max_step, st, lt);
    case 6:
      return run<VARIANT, 6>(s, hb, skip_shift, max_step, st, lt);
    default:
      if constexpr (VARIANT == 1) {
        if (len == 7) return run<1, 7>(s, hb, skip_shift, max_step, st, lt);
        return run<1, 8>(s, hb, skip_shift, max_step, st, lt);
      } else {
        return -2;  // refused by validation
      }
  }
}

}  // namespace

// The caller provides tables of 2^hash_bits entries each; long_table may be null when long_hash is
// 0, as those variants do not touch it.
int32_t vemralzfse_fast_encode(vemralzfse_state* s, int32_t hash_bits, int32_t hash_len,
                               int32_t skip_shift, int32_t max_step, int32_t long_hash,
                               int32_t lazy, uint16_t* short_table, uint16_t* long_table) {
  if (long_hash == 0 && lazy == 0)
    return run_len<1>(s, hash_bits, hash_len, skip_shift, max_step, short_table, long_table);
  if (lazy == 0)
    return run_len<2>(s, hash_bits, hash_len, skip_shift, max_step, short_table, long_table);
  if (long_hash == 0)
    return run_len<3>(s, hash_bits, hash_len, skip_shift, max_step, short_table, long_table);
  return run_len<4>(s, hash_bits, hash_len, skip_shift, max_step, short_table, long_table);
}
