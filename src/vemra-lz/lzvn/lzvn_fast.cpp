// LZVN fast strategy: one or two tables of the last position per hash, very
// few candidates per position, a step that grows with the pending literals,
// and every match written at once.

#include "vemra-lz/lzvn/lzvn_bytes.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

using vemralzvn_detail::common_length;
using vemralzvn_detail::load32;
using vemralzvn_detail::load64;

namespace {

constexpr uint64_t kMul = 0xCF1BBCDCB7A56463ull;

// Hash of the first LEN bytes at p for the short table.
template <int LEN>
inline uint32_t short_hash(const uint8_t* p, int hb) {
  // Length 4 reads just four bytes; every other length loads eight, so eight input bytes must be
  // readable at p.
  if constexpr (LEN == 4) {
    return (load32(p) * 0x9E3779B1u) >> (32 - hb);
  } else {
    uint64_t x = load64(p);
    // On a little-endian load the first bytes are the low ones, so the shift drops those beyond
    // LEN: for LEN 5 it is 24 bits, leaving 40.
    if constexpr (LEN < 8) x <<= (64 - 8 * LEN);
    return static_cast<uint32_t>((x * kMul) >> (64 - hb));
  }
}

inline uint32_t long_hash_of(const uint8_t* p, int hb) {
  return static_cast<uint32_t>((load64(p) * kMul) >> (64 - hb));
}

// A match as input offsets. The source lies before the start, and extending backward moves both
// together, so the distance stays the same.
struct Candidate {
  int64_t start = 0;   // where the match starts
  int64_t source = 0;  // where its bytes come from
  int64_t length = 0;  // 0: none
};

// Variant: bit 0 long table, bit 1 look-ahead.
template <int VARIANT, int LEN>
uint64_t fast_run(uint8_t* dst, uint64_t dst_capacity, const uint8_t* in, int64_t n, int hb,
                  int skip_shift, int max_step, uint16_t* st, uint16_t* lt) {
  constexpr bool kLong = (VARIANT & 1) != 0;
  constexpr bool kLazy = (VARIANT & 2) != 0;
  // The plain variant looks up both p and p + 1 in a round, so it advances by two; the others
  // advance by one.
  constexpr int64_t kStep = (!kLong && !kLazy) ? 2 : 1;
  // Keeps max_step = 1 from making the plain variant look up a position twice.
  const int64_t step_cap = max_step > kStep ? max_step : kStep;
  uint8_t* out = dst;
  const uint8_t* limit = dst + dst_capacity - vemralzvn_end_size;
  const uint8_t* in_end = in + n;
  int64_t lc = 0;
  int64_t prev = 0;
  // Lookups reach n - 16 at most, through p + 1. There the 8-byte loads stay inside the input, and
  // measure's cap of n - s - 8 is still 8, the largest `known` passed.
  const int64_t end = n - 16;

  // Match length at s from c with `known` bytes already equal; no match
  // covers any of the last 8 input bytes.
  auto measure = [&](int64_t s, int64_t c, int64_t known) {
    return common_length(in + s, in + c, known, n - s - 8, in_end);
  };
  // Returns a reference so that callers can read the old position and then overwrite the entry;
  // the read has to come first, or q would match itself.
  auto short_at = [&](int64_t q) -> uint16_t& { return st[short_hash<LEN>(in + q, hb)]; };
  auto long_at = [&](int64_t q) -> uint16_t& { return lt[long_hash_of(in + q, hb)]; };
  auto eq4 = [&](int64_t a, int64_t b) { return load32(in + a) == load32(in + b); };
  auto eq8 = [&](int64_t a, int64_t b) { return load64(in + a) == load64(in + b); };
  // Best match at q from both tables, storing q in both (two-table look-ahead).
  auto best_both = [&](int64_t q) {
    Candidate best;
    uint16_t& le = long_at(q);
    const int64_t cl = le;
    le = static_cast<uint16_t>(q);
    uint16_t& se = short_at(q);
    const int64_t cs = se;
    se = static_cast<uint16_t>(q);
    // A long-table candidate must agree in 8 bytes, a short-table one in 4. On equal lengths the
    // long-table candidate stays.
    if (eq8(cl, q)) best = Candidate{q, cl, measure(q, cl, 8)};
    if (cs != cl && eq4(cs, q)) {
      const int64_t m = measure(q, cs, 4);
      if (m > best.length) best = Candidate{q, cs, m};
    }
    return best;
  };
  // One-table look-up at q, storing q.
  auto best_short = [&](int64_t q) {
    uint16_t& se = short_at(q);
    const int64_t c = se;
    se = static_cast<uint16_t>(q);
    return eq4(c, q) ? Candidate{q, c, measure(q, c, 4)} : Candidate{};
  };

  // Position 0 is never stored, but a zeroed entry already names it. Starting at 1 keeps such a
  // candidate's distance above zero.
  int64_t p = 1;
  // With n = 18, end is 2 and only the round at position 1 runs; shorter inputs become literals
  // entirely.
  if (n >= 18) {
    while (p < end) {
      Candidate m;
      // The previous distance is tried one byte ahead; prev is 0 until the first match has been
      // written. A repeat wins over table candidates without comparing lengths.
      const bool repeat = prev != 0 && p + 1 - prev >= 0 && eq4(p + 1, p + 1 - prev);
      if constexpr (!kLong && !kLazy) {
        uint16_t& e0 = short_at(p);
        const int64_t c0 = e0;
        e0 = static_cast<uint16_t>(p);
        uint16_t& e1 = short_at(p + 1);
        // Read after p was stored: if both positions share an entry, c1 is p itself, a match at
        // distance 1.
        const int64_t c1 = e1;
        e1 = static_cast<uint16_t>(p + 1);
        if (repeat) {
          m = Candidate{p + 1, p + 1 - prev, measure(p + 1, p + 1 - prev, 4)};
        } else if (eq4(c0, p)) {
          m = Candidate{p, c0, measure(p, c0, 4)};
        } else if (eq4(c1, p + 1)) {
          m = Candidate{p + 1, c1, measure(p + 1, c1, 4)};
        }
      } else if constexpr (kLong && !kLazy) {
        uint16_t& se = short_at(p);
        const int64_t cs = se;
        se = static_cast<uint16_t>(p);
        uint16_t& le = long_at(p);
        const int64_t cl = le;
        le = static_cast<uint16_t>(p);
        if (repeat) {
          m = Candidate{p + 1, p + 1 - prev, measure(p + 1, p + 1 - prev, 4)};
        } else if (eq8(cl, p)) {
          m = Candidate{p, cl, measure(p, cl, 8)};
        } else if (eq4(cs, p)) {
          // Four equal bytes at p are a weak match, so the long table is first asked about p + 1;
          // eight equal bytes there take precedence.
          uint16_t& le1 = long_at(p + 1);
          const int64_t cl1 = le1;
          le1 = static_cast<uint16_t>(p + 1);
          if (eq8(cl1, p + 1)) {
            m = Candidate{p + 1, cl1, measure(p + 1, cl1, 8)};
          } else {
            m = Candidate{p, cs, measure(p, cs, 4)};
          }
        }
      } else {
        if (repeat) {
          // The repeat path skips the lookups that would otherwise store p, so it is recorded
          // here.
          short_at(p) = static_cast<uint16_t>(p);
          if constexpr (kLong) long_at(p) = static_cast<uint16_t>(p);
          m = Candidate{p + 1, p + 1 - prev, measure(p + 1, p + 1 - prev, 4)};
        } else {
          auto look = [&](int64_t q) { return kLong ? best_both(q) : best_short(q); };
          m = look(p);
          // Look ahead while a later start gains at least 2 bytes.
          if (m.length != 0 && p + 1 < end) {
            const Candidate m1 = look(p + 1);
            // With lengths 5 at p and 7 at p + 1 the later start wins, and p + 2 then needs 9; a
            // length of 8 there leaves the choice at p + 1.
            if (m1.length != 0 && m1.length >= m.length + 2) {
              m = m1;
              if (p + 2 < end) {
                const Candidate m2 = look(p + 2);
                if (m2.length != 0 && m2.length >= m1.length + 2) m = m2;
              }
            }
          }
        }
      }

      if (m.length == 0) {
        // The step grows with the unwritten literals, so incompressible data is crossed quickly.
        // In the plain variant with skip_shift 3 and max_step 12, 40 pending bytes give 5 + 2 = 7,
        // and from 80 on the step is 12.
        const int64_t grow = ((p - lc) >> skip_shift) + kStep;
        p += grow < step_cap ? grow : step_cap;
        continue;
      }
      int64_t s = m.start;
      int64_t c = m.source;
      int64_t len = m.length;
      // Takes over equal bytes before the match from the pending literals. Stopping at lc keeps
      // bytes already written from being covered twice.
      while (s > lc && c > 0 && in[s - 1] == in[c - 1]) {
        --s;
        --c;
        ++len;
      }
      // Takes the old prev, so prev may change only afterwards. On failure dst holds a partial
      // stream, reported as 0.
      if (!vemralzvn_emit_match(out, limit, in + lc, static_cast<uint64_t>(s - lc),
                                static_cast<uint64_t>(len), static_cast<uint64_t>(s - c),
                                static_cast<uint64_t>(prev))) {
        return 0;
      }
      prev = s - c;
      const int64_t e = s + len;
      lc = e;
      p = e;
      if (e < end) {
        // Of the positions inside a match only a few are recorded: one covering 100 to 119 (e =
        // 120) stores 102 and 118, and in the long table 102 and 119. All lie before the next p,
        // so later candidates still point backward.
        short_at(s + 2) = static_cast<uint16_t>(s + 2);
        short_at(e - 2) = static_cast<uint16_t>(e - 2);
        if constexpr (kLong) {
          long_at(s + 2) = static_cast<uint16_t>(s + 2);
          long_at(e - 1) = static_cast<uint16_t>(e - 1);
        }
      }
    }
  }
  // Matches stop 8 bytes before the end, so after any match at least 8 literals remain.
  if (!vemralzvn_emit_literals(out, limit, in + lc, static_cast<uint64_t>(n - lc))) return 0;
  if (out >= limit) return 0;
  vemralzvn_write_end(out);
  return static_cast<uint64_t>(out - dst) + vemralzvn_end_size;
}

// Turns the run-time hash length into a template argument, so each scan loop is compiled for a
// fixed length.
template <int VARIANT>
uint64_t fast_by_len(uint8_t* dst, uint64_t cap, const uint8_t* src, int64_t n, int hb, int len,
                     int skip_shift, int max_step, uint16_t* st, uint16_t* lt) {
  switch (len) {
    case 4:
      return fast_run<VARIANT, 4>(dst, cap, src, n, hb, skip_shift, max_step, st, lt);
    case 5:
      return fast_run<VARIANT, 5>(dst, cap, src, n, hb, skip_shift, max_step, st, lt);
    case 6:
      return fast_run<VARIANT, 6>(dst, cap, src, n, hb, skip_shift, max_step, st, lt);
    case 7:
      // Mirrors the limit in params_valid: other variants stop at length 6.
      if constexpr (VARIANT == 0) {
        return fast_run<VARIANT, 7>(dst, cap, src, n, hb, skip_shift, max_step, st, lt);
      }
      return 0;
    case 8:
      if constexpr (VARIANT == 0) {
        return fast_run<VARIANT, 8>(dst, cap, src, n, hb, skip_shift, max_step, st, lt);
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// Both tables need 2^hash_bits entries and must arrive zeroed. long_table may be null when
// long_hash is 0, as those variants never touch it.
uint64_t vemralzvn_fast_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                               uint64_t src_size, int32_t hash_bits, int32_t hash_len,
                               int32_t skip_shift, int32_t max_step, int32_t long_hash,
                               int32_t lazy, uint16_t* short_table, uint16_t* long_table) {
  if (src_size > vemralzvn_max_input || dst_capacity < vemralzvn_end_size) return 0;
  const int64_t n = static_cast<int64_t>(src_size);
  // Bit 0 selects the long table and bit 1 the look-ahead, so both together give 3, the default
  // case.
  const int variant = (long_hash != 0 ? 1 : 0) | (lazy != 0 ? 2 : 0);
  switch (variant) {
    case 0:
      return fast_by_len<0>(dst, dst_capacity, src, n, hash_bits, hash_len, skip_shift, max_step,
                            short_table, long_table);
    case 1:
      return fast_by_len<1>(dst, dst_capacity, src, n, hash_bits, hash_len, skip_shift, max_step,
                            short_table, long_table);
    case 2:
      return fast_by_len<2>(dst, dst_capacity, src, n, hash_bits, hash_len, skip_shift, max_step,
                            short_table, long_table);
    default:
      return fast_by_len<3>(dst, dst_capacity, src, n, hash_bits, hash_len, skip_shift, max_step,
                            short_table, long_table);
  }
}
