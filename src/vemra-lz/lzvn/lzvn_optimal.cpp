/*
 * Compresses up to 65536 bytes into an LZVN stream with a cheapest-path parse over input
 * positions. vemralzvn_optimal_strategy lays out the working tables in the caller's scratch,
 * copies the input behind them and calls vemralzvn_optimal_encode. That gathers match candidates,
 * lets Parser price a bounded set of states per position from left to right, walks back from the
 * cheapest end state and emits the steps in forward order. Each phase reads what the one before
 * left in the work and parse records. The price functions must agree to the byte with the
 * emitters, since a stream whose length differs from the prediction is rejected.
 */
#include "vemra-lz/lzvn/lzvn_optimal.h"

#include <algorithm>
#include <cstring>

#include "vemra-lz/lzfse/lzfse_bintree.h"
#include "vemra-lz/lzvn/lzvn.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

namespace {

// Worst cost of a position that still has free state slots, so insert turns no match away early
// there.
constexpr int32_t kUnset = 2147483647;
// A match step spans at least 2 input bytes, so 65536 bytes give at most 32768 of them; one more
// entry leaves room for trailing literals.
constexpr int32_t kSeqCapacity = 32769;
constexpr int64_t kPositions = 65536;
constexpr uint32_t kCacheMultiplier = 0x9E3779B1u;
constexpr int64_t kRepeatCap = 1024;       // longest repeat measured at once
constexpr int64_t kRepeatRemeasure = 511;  // a capped entry is trusted while this much is left

constexpr uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Bytes charged for L pending literals; up to 3 that ride in a match opcode are free here.
inline int32_t lit_bytes(int32_t l) {
  // The charge starts over after each full run of 271, which costs 273: 3 literals cost 0, 4 cost
  // 5, 16 cost 18 and 275 cost 273 + 5.
  if (l < 271) return l <= 3 ? 0 : l <= 15 ? l + 1 : l + 2;
  const int32_t r = l % 271;
  return 273 * (l / 271) + (r <= 3 ? 0 : r <= 15 ? r + 1 : r + 2);
}

// Literals carried in the match opcode.
inline int32_t carry(int32_t l) {
  // Has to split runs as lit_bytes does: 4 to 270 pending literals go out ahead of the match and
  // leave none to carry, while 273 leaves 2.
  if (l < 271) return l <= 3 ? l : 0;
  const int32_t r = l % 271;
  return r <= 3 ? r : 0;
}

// Continuation-opcode bytes of x further match bytes.
inline int32_t extra(int32_t x) {
  if (x < 271) return x >= 16 ? 2 : x >= 1 ? 1 : 0;
  const int32_t r = x % 271;
  return 2 * (x / 271) + (r >= 16 ? 2 : r >= 1 ? 1 : 0);
}

// Bytes of a match of length l at distance d from a state with k carried
// literals and previous distance prev.
inline int32_t match_bytes(int32_t l, int32_t d, int32_t k, int32_t prev) {
  // 10 - 2k is short_max in vemralzvn_emit_match. Length 40 at a new distance of 100 with k = 1
  // leaves 32 bytes, so it costs 2 + 1 + 2 = 5.
  int32_t rest = l - (10 - 2 * k);
  if (rest < 0) rest = 0;
  if (d == prev) return 1 + k + extra(rest);
  if (d <= 1535) return 2 + k + extra(rest);
  // This form holds the whole length, so nothing is left over: at distance 2000 with k = 0, length
  // 34 costs 3 but length 35 costs 3 + extra(25) = 5.
  if (d <= 16383 && l <= 34) return 3 + k;
  return 3 + k + extra(rest);
}

// Remembers where the repeat at a given distance stops. Positions are visited in rising order, so
// a later p inside the same repeat gets its length as end - p without comparing bytes again.
struct RepeatCache {
  int32_t dist[16];
  int64_t end[16];
  bool truncated[16];
};

// States is the state count when known at compile time (0: read it from the parse record).
template <int States>
class Parser {
 public:
  Parser(const uint8_t* in, int64_t n, vemralzvn_optimal_dp* dp)
      : in_(in),
        n_(n),
        runtime_states_(dp->states),
        count_(dp->state_count),
        worst_(dp->worst_cost),
        table_(dp->state_table) {}

  // Inserts go only to positions after p, so the states at p are final once the loop reaches it.
  // The indices stored as src_index and anchor_index therefore still point at the right states
  // during the backtrack.
  void run(const vemralzvn_optimal_work* w) {
    std::fill_n(count_, n_ + 1, 0);
    std::fill_n(worst_, n_ + 1, kUnset);
    std::memset(&cache_, 0, sizeof(cache_));
    table_[0] = {0, 0, 0, 0, 0, -1, 0, 0};
    count_[0] = 1;
    const int64_t stride = w->candidates;
    for (int64_t p = 0; p < n_; ++p) {
      const int cnt = count_[p];
      if (cnt == 0) continue;
      const vemralzvn_parse_state* S = table_ + p * states();
      for (int i = 0; i < cnt; ++i) {
        const vemralzvn_parse_state s = S[i];
        // Adding the difference of two run charges keeps cost equal to the charge for the whole
        // pending run: the fourth literal adds 5, the fifth adds 1. match_len 0 marks a literal
        // state, and the anchor is inherited so that the backtrack can skip the run in one hop.
        vemralzvn_parse_state t{s.cost + lit_bytes(s.lits + 1) - lit_bytes(s.lits),
                                s.lits + 1,
                                s.dist,
                                0,
                                0,
                                -1,
                                s.anchor_pos,
                                s.anchor_index};
        insert<false>(p + 1, t);
        repeat(p, s, i);
      }
      const int ncand = w->cand_count[p];
      const uint32_t* cl = w->cand_len + p * stride;
      const uint32_t* cd = w->cand_dist + p * stride;
      if (ncand == 0) continue;
      // Away from a state's previous distance a match costs the same from every state with
      // the same number of carried literals, so the cheapest state of each carry group (the
      // first on ties) stands for its group.
      int32_t carried[32];
      // Left unset on purpose: an entry is read only once group_index for that group is no longer
      // -1.
      int32_t group_cost[4];
      int group_index[4] = {-1, -1, -1, -1};
      for (int i = 0; i < cnt; ++i) {
        const int32_t k = carry(S[i].lits);
        // carried has 32 entries, so dp->states must not exceed 32; vemralzvn_optimal_strategy
        // clamps it to that.
        carried[i] = k;
        if (group_index[k] < 0 || S[i].cost < group_cost[k]) {
          group_index[k] = i;
          group_cost[k] = S[i].cost;
        }
      }
      for (int c = 0; c < ncand; ++c) {
        const int32_t k = int32_t(cl[c]);
        const int32_t d = int32_t(cd[c]);
        // Besides the full length, up to two shorter ones are tried, but none below 3: a candidate
        // of 10 gives 8, 9 and 10, a candidate of 4 gives 3 and 4.
        const int32_t lo = std::max(k - 2, 3);
        bool repeats = false;
        // One state with this previous distance is enough to break the grouping, because its match
        // is priced by the cheaper repeat form; then each state is priced on its own.
        for (int i = 0; i < cnt; ++i) repeats |= S[i].dist == d;
        for (int32_t l = lo; l <= k && p + l <= n_; ++l) {
          int best = -1;
          int32_t best_cost = 0;
          if (repeats) {
            for (int i = 0; i < cnt; ++i) {
              const int32_t c2 = S[i].cost + match_bytes(l, d, carried[i], S[i].dist);
              if (best < 0 || c2 < best_cost) {
                best = i;
                best_cost = c2;
              }
            }
          } else {
            for (int g = 0; g < 4; ++g) {
              if (group_index[g] < 0) continue;
              const int32_t c2 = group_cost[g] + match_bytes(l, d, g, -1);
              // On equal cost the lowest state index wins, which is the state a scan over all of
              // them would pick. The -1 passed as previous distance keeps the repeat price out.
              if (best < 0 || c2 < best_cost || (c2 == best_cost && group_index[g] < best)) {
                best = group_index[g];
                best_cost = c2;
              }
            }
          }
          insert<true>(p + l, {best_cost, 0, d, l, d, best, 0, 0});
        }
      }
    }
  }

 private:
  void repeat(int64_t p, const vemralzvn_parse_state& s, int index) {
    const int32_t r = s.dist;
    // Distance 0 means no match yet, and p < r would read before the input.
    if (r <= 0 || p < r) return;
    const uint8_t* a = in_ + p - r;
    const uint8_t* b = in_ + p;
    // These comparisons can reach 3 bytes past p, and so beyond the input near its end. The buffer
    // must be readable there; equal bytes past the end do no harm, as the loop below stops at n_.
    if (a[0] != b[0] || a[1] != b[1]) return;
    const int32_t k = carry(s.lits);
    // With carried literals the opcode stores the length minus 3, so 2 does not fit; without them
    // the one-byte repeat form can hold a length of 2.
    const int32_t shortest = k == 0 ? 2 : 3;
    int32_t e = 2;
    if (a[2] == b[2]) {
      e = 3;
      if (a[3] == b[3]) e = 4;
    }
    if (e < shortest) return;
    int64_t len = e;
    // The first 4 bytes are known to be equal here, which is why cached_repeat starts counting at
    // 4.
    if (e == 4 && n_ - p >= 5) len = cached_repeat(p, r);
    for (int64_t l = std::max<int64_t>(shortest, len - 2); l <= len && p + l <= n_; ++l) {
      const int32_t c = s.cost + match_bytes(int32_t(l), r, k, s.dist);
      insert<true>(p + l, {c, 0, r, int32_t(l), r, index, 0, 0});
    }
  }

  int64_t cached_repeat(int64_t p, int32_t r) {
    // The top 4 bits of the product choose one of 16 slots; distances that share a slot replace
    // each other.
    const uint32_t slot = (uint32_t(r) * kCacheMultiplier) >> 28;
    if (cache_.dist[slot] == r && cache_.end[slot] > p &&
        (!cache_.truncated[slot] || cache_.end[slot] - p > kRepeatRemeasure)) {
      return cache_.end[slot] - p;
    }
    const int64_t cap = std::min(n_ - p, kRepeatCap);
    const uint8_t* a = in_ + p - r;
    const uint8_t* b = in_ + p;
    int64_t len = 4;
    while (len < cap && a[len] == b[len]) ++len;
    cache_.dist[slot] = r;
    cache_.end[slot] = p + len;
    // Set only when the cap, not a mismatch or the input's end, stopped the count. Measured at p =
    // 100, such an entry ends at 1124 and serves up to p = 612; at 613 only 511 bytes are left and
    // it is measured again.
    cache_.truncated[slot] = len == cap && n_ - p > kRepeatCap;
    return len;
  }

  template <bool match>
  __attribute__((always_inline)) void insert(int64_t q, const vemralzvn_parse_state& t) {
    // A match no cheaper than the worst state of a full position could neither take a slot nor
    // improve a state with the same key.
    if (match && !(t.cost < worst_[q])) return;
    vemralzvn_parse_state* T = table_ + q * states();
    const int c = count_[q];
    int at = -1;
    uint64_t key;
    std::memcpy(&key, &t.lits, 8);  // lits and dist side by side
    // A literal successor's key is new at q: only q - 1 makes states with literals at q, and
    // its states' keys are distinct.
    for (int j = 0; match && j < c; ++j) {
      uint64_t other;
      std::memcpy(&other, &T[j].lits, 8);
      if (other == key) {
        if (!(t.cost < T[j].cost)) return;
        at = j;
        break;
      }
    }
    if (at < 0) {
      if (c < states()) {
        at = c;
        count_[q] = c + 1;
      } else {
        int worst = 0;
        for (int j = 1; j < c; ++j) {
          if (T[j].cost > T[worst].cost) worst = j;
        }
        // Ties keep the state already there, so the order of inserts affects the result.
        if (!(t.cost < T[worst].cost)) return;
        at = worst;
      }
    }
    T[at] = t;
    // A match state is its own anchor. The index is known only now that the slot is chosen, so
    // callers pass 0 for both fields.
    if (match) {
      T[at].anchor_pos = int32_t(q);
      T[at].anchor_index = at;
    }
    // Needed after every change to a full position: a stale value would make the early test in
    // insert wrong.
    if (count_[q] == states()) {
      int32_t m = T[0].cost;
      for (int j = 1; j < states(); ++j) m = std::max(m, T[j].cost);
      worst_[q] = m;
    }
  }

  const uint8_t* in_;
  int64_t n_;
  int states() const { return States != 0 ? States : runtime_states_; }
  const int runtime_states_;
  int32_t* count_;
  int32_t* worst_;
  vemralzvn_parse_state* table_;
  RepeatCache cache_;
};

}  // namespace

// Adds only opcode bytes to base, not the x bytes themselves: x = 300 is one run of 271 and one of
// 29, so 4 is added.
void vemralzvn_literal_run_cost(int32_t x, int32_t base, int32_t* out) { *out = base + extra(x); }

uint64_t vemralzvn_optimal_encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* input,
                                  uint64_t n, vemralzvn_optimal_work* w, vemralzvn_optimal_dp* dp) {
  // Below 8 bytes the end opcode does not fit and the limit computed later would lie before dst.
  if (n > uint64_t(kPositions) || dst_capacity < 8) return 0;
  const int64_t len = int64_t(n);
  const vemralz_bintree_config cfg{w->depth, w->candidates, w->hash_bits, true};
  // Has to run before the parse, which reads the candidate arrays passed here.
  vemralz_bintree_find(cfg, input, len, w->cand_len, w->cand_dist, w->tree, w->heads,
                       w->cand_count);
  // The level table's state counts get their own copies of the parse.
  switch (dp->states) {
    case 2:
      Parser<2>(input, len, dp).run(w);
      break;
    case 4:
      Parser<4>(input, len, dp).run(w);
      break;
    case 6:
      Parser<6>(input, len, dp).run(w);
      break;
    default:
      Parser<0>(input, len, dp).run(w);
  }

  // Backtrack from the cheapest end state.
  const int states = dp->states;
  const vemralzvn_parse_state* table = dp->state_table;
  const vemralzvn_parse_state* E = table + len * states;
  int e = 0;
  for (int i = 1; i < dp->state_count[len]; ++i) {
    if (E[i].cost < E[e].cost) e = i;
  }
  // The parse counts up to 3 leftover literals as free, but at the end of the stream they need
  // their own opcode. The loop adds the difference: 2 trailing literals raise the prediction by 3,
  // 20 by nothing.
  int64_t predicted = E[e].cost;
  int32_t steps = 0;
  int64_t pos = len;
  int idx = e;
  // Steps come out last first. For 5 literals, a match of 6 and 2 trailing literals, the end state
  // at 13 records (2, 0, 0) and hops to its anchor at 11; that match state finds its source at 5,
  // records 5 literals with the match, and the source's anchor at 0 ends the walk.
  while (true) {
    const vemralzvn_parse_state& s = table[pos * states + idx];
    if (s.match_len == 0) {
      // Only the start state has neither a match nor literals, so this is the exit for empty
      // input.
      if (s.lits == 0) break;
      if (steps >= w->seq_capacity) return 0;
      w->back_l[steps] = uint32_t(s.lits);
      w->back_m[steps] = 0;
      w->back_d[steps] = 0;
      ++steps;
      // Only the end state can be a literal state here: the exact cost of trailing literals.
      predicted += int64_t(vemralzvn_literal_size(uint64_t(s.lits))) - lit_bytes(s.lits);
      pos = s.anchor_pos;
      idx = s.anchor_index;
    } else {
      const vemralzvn_parse_state& src = table[(pos - s.match_len) * states + s.src_index];
      if (steps >= w->seq_capacity) return 0;
      w->back_l[steps] = uint32_t(src.lits);
      w->back_m[steps] = uint32_t(s.match_len);
      w->back_d[steps] = uint32_t(s.match_dist);
      ++steps;
      pos = src.anchor_pos;
      idx = src.anchor_index;
    }
    if (pos == 0) break;
  }
  for (int32_t i = 0; i < steps; ++i) {
    w->seq_l[i] = w->back_l[steps - 1 - i];
    w->seq_m[i] = w->back_m[steps - 1 - i];
    w->seq_d[i] = w->back_d[steps - 1 - i];
  }
  w->seq_count = steps;

  uint8_t* out = dst;
  const uint8_t* limit = dst + dst_capacity - 8;
  uint64_t cursor = 0, prev = 0;
  for (int32_t i = 0; i < steps; ++i) {
    const uint64_t l = w->seq_l[i], m = w->seq_m[i], d = w->seq_d[i];
    if (m == 0) {
      if (!vemralzvn_emit_literals(out, limit, input + cursor, l)) return 0;
    } else {
      if (!vemralzvn_emit_match(out, limit, input + cursor, l, m, d, prev)) return 0;
      prev = d;
    }
    cursor += l + m;
  }
  vemralzvn_write_end(out);
  out += 8;
  const uint64_t written = uint64_t(out - dst);
  // Ties the price functions to the emitters: changing an opcode choice on one side only makes the
  // encoder return 0 here.
  if (int64_t(written) - 8 != predicted) return 0;
  return written;
}

uint64_t vemralzvn_optimal_strategy(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                    uint64_t src_size, const vemralzvn_params* params,
                                    void* scratch, uint64_t scratch_capacity) {
  if (src_size > uint64_t(kPositions) || params == nullptr || scratch == nullptr) return 0;
  const auto& f = params->optimal;
  int32_t cand = clamp(f.candidates, 1, 64);
  // A positive depth below the candidate count lowers the count, and with it the table size: 32
  // candidates at depth 8 become 8. A depth of 0 or less leaves it alone.
  if (f.depth >= 1 && f.depth < cand) cand = f.depth;
  const int32_t hash_bits = clamp(f.hash_bits, 10, 20);
  const int32_t states = clamp(f.states, 1, 32);

  uint8_t* base = static_cast<uint8_t*>(scratch);
  uint64_t off = 0;
  // Rounding each offset up to 8 keeps every block aligned, provided scratch itself is: a sequence
  // array of 131076 bytes moves the offset by 131080.
  auto take = [&](uint64_t bytes) {
    uint8_t* p = base + off;
    off = round8(off + bytes);
    return p;
  };
  auto* w = reinterpret_cast<vemralzvn_optimal_work*>(take(sizeof(vemralzvn_optimal_work)));
  const uint64_t slots = uint64_t(kPositions) * uint64_t(cand);
  w->depth = f.depth;
  w->candidates = cand;
  w->seq_capacity = kSeqCapacity;
  w->hash_bits = hash_bits;
  w->cand_len = reinterpret_cast<uint32_t*>(take(slots * 4));
  w->cand_dist = reinterpret_cast<uint32_t*>(take(slots * 4));
  w->heads = reinterpret_cast<int32_t*>(take(uint64_t{4} << hash_bits));
  w->tree = reinterpret_cast<int32_t*>(take(uint64_t(kPositions) * 8));
  w->cand_count = reinterpret_cast<uint16_t*>(take(uint64_t(kPositions) * 2));
  uint32_t** arrays[6] = {&w->seq_l, &w->seq_m, &w->seq_d, &w->back_m, &w->back_d, &w->back_l};
  for (uint32_t** a : arrays) *a = reinterpret_cast<uint32_t*>(take(uint64_t(kSeqCapacity) * 4));
  w->seq_count = 0;
  auto* dp = reinterpret_cast<vemralzvn_optimal_dp*>(take(sizeof(vemralzvn_optimal_dp)));
  dp->states = states;
  dp->state_count = reinterpret_cast<int32_t*>(take(65538 * 4));
  dp->worst_cost = reinterpret_cast<int32_t*>(take(65538 * 4));
  dp->state_table = reinterpret_cast<vemralzvn_parse_state*>(
      take(uint64_t(states) * 65537 * sizeof(vemralzvn_parse_state)));
  // The copy comes last because the table sizes depend on the settings and not on src_size. The 32
  // zero bytes after it give the parser's comparisons something to read past the end, so the
  // caller's buffer needs no padding.
  uint8_t* copy = base + off;
  if (off + src_size + 32 > scratch_capacity) return 0;
  if (src_size > 0) std::memcpy(copy, src, src_size);
  std::memset(copy + src_size, 0, 32);
  return vemralzvn_optimal_encode(dst, dst_capacity, copy, src_size, w, dp);
}
