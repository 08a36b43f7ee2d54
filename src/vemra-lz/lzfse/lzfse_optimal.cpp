#include "vemra-lz/lzfse/lzfse_optimal.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzfse/lzfse_cost.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

constexpr int32_t kUnreached = 2147483647;
// Costs above this mark a position that no match reaches.
constexpr int32_t kReachedMax = 2147418110;
constexpr int32_t kSeqCapacity = 32769;
constexpr int64_t kPositions = 65536;
constexpr uint32_t kMaxRun = 315;
constexpr uint32_t kMaxMatch = 2359;
// Low bits of a match key's tag that name the match tried at its start: 0 the repeat, i + 1
// candidate i (at most 64 candidates).
constexpr uint32_t kSlotBits = 7;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;

// A copy of the work record's four symbol-cost tables.
struct CostTables {
  int32_t lit[256], l[20], m[20], d[64];

  void take(const vemralzfse_optimal_work* w) {
    std::memcpy(lit, w->lit_cost, sizeof(lit));
    std::memcpy(l, w->l_cost, sizeof(l));
    std::memcpy(m, w->m_cost, sizeof(m));
    std::memcpy(d, w->d_cost, sizeof(d));
  }
  bool same_as(const vemralzfse_optimal_work* w) const {
    return std::memcmp(lit, w->lit_cost, sizeof(lit)) == 0 &&
           std::memcmp(l, w->l_cost, sizeof(l)) == 0 && std::memcmp(m, w->m_cost, sizeof(m)) == 0 &&
           std::memcmp(d, w->d_cost, sizeof(d)) == 0;
  }
};

constexpr uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Sizes of the scratch pieces; the running offset is rounded to 8 after each.
struct Dims {
  uint64_t k, h, s, b;
  bool tuning;
};

Dims dims_of(const vemralzfse_optimal_fields& f) {
  const int32_t c = clamp(f.candidates, 1, 64);
  Dims d;
  d.k = (f.depth <= 0 || c < f.depth) ? uint64_t(c) : uint64_t(f.depth);
  d.h = uint64_t(clamp(f.hash_bits, 10, 20));
  d.s = f.states <= 0 ? 4 : uint64_t(std::min(f.states, 20));
  d.b = f.max_blocks >= 2 ? 4 * uint64_t(f.max_blocks) : 8;
  d.tuning = f.tuning_rounds >= 1;
  return d;
}

constexpr uint64_t kRecordBytes = 6008;
static_assert(sizeof(vemralzfse_optimal_work) <= kRecordBytes);

// Per-step counting shared by the greedy statistics: one literal run of `l`
// bytes (split as the block writer splits long runs).
inline void count_run(uint32_t* lh, uint32_t l) {
  if (l >= 316) {
    lh[19] += (l - 316) / 315 + 1;
    l = (l - 316) % 315 + 1;
  }
  lh[vemralzfse_opt_l_symbol(l)] += 1;
}

// Greedy parse statistics of [start, end): the longest candidate wherever one fits.
void greedy_statistics(const vemralzfse_optimal_work* w, const uint8_t* in, int64_t start,
                       int64_t end, int64_t limit, uint32_t* lh, uint32_t* mh, uint32_t* dh,
                       uint32_t* lith) {
  std::memset(lh, 0, 20 * 4);
  std::memset(mh, 0, 20 * 4);
  std::memset(dh, 0, 64 * 4);
  std::memset(lith, 0, 256 * 4);
  uint32_t lits = 0, prev = 0;
  bool any = false;
  int64_t p = start;
  while (p < end) {
    if (p < limit && w->cand_count[p] > 0) {
      const int64_t slot = int64_t{w->cand_start[p]} + w->cand_count[p] - 1;
      const uint32_t len = w->cand_len[slot] & 0xFFFF;
      const uint32_t dist = w->cand_dist[slot];
      if (len >= 3 && p + len <= end) {
        count_run(lh, lits);
        mh[vemralzfse_opt_m_symbol(len)] += 1;
        dh[dist == prev ? 0 : (w->cand_len[slot] >> 16) & 0xFF] += 1;
        prev = dist;
        lits = 0;
        any = true;
        p += len;
        continue;
      }
    }
    lith[in[p]] += 1;
    ++lits;
    ++p;
  }
  if (lits > 0 || !any) count_run(lh, lits);
}

inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline int64_t common_length(const uint8_t* a, const uint8_t* b, int64_t max) {
  // Both a + max and b + max leave 8 readable bytes (matches stop 8 bytes before the end).
  int64_t k = 0;
  while (k < max) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      k += __builtin_ctzll(x ^ y) >> 3;
      return k < max ? k : max;
    }
    k += 8;
  }
  return max;
}

// Records, during the walk back, the match that ends at q and the literal run after it;
// answers where the match starts, or -1 when the sequence store is full.
template <class DistOf>
int64_t record_back_match(vemralzfse_optimal_work* w, int64_t q, int32_t& matches, uint32_t& count,
                          const DistOf& dist_of) {
  if (matches + 1 > w->seq_capacity) return -1;
  w->back_l[matches] = count;
  const uint64_t key = w->end_key[q];
  const int64_t from = int64_t(uint32_t(key) >> kSlotBits);
  w->back_m[matches] = uint32_t(q - from);
  w->back_d[matches] = uint32_t(dist_of(key));
  ++matches;
  count = 0;
  return from;
}

// Turns the walked-back matches (last first) into the steps of cur_*.
bool finish_pass(vemralzfse_optimal_work* w, int32_t matches, uint32_t count) {
  int32_t steps = 0;
  if (matches == 0) {
    w->cur_l[0] = count;
    w->cur_m[0] = 0;
    w->cur_d[0] = 0;
    steps = 1;
  } else {
    const int32_t total = matches + (w->back_l[0] != 0 ? 1 : 0);
    if (total > w->seq_capacity) return false;
    for (int32_t i = 0; i < matches; ++i) {
      const int32_t j = matches - 1 - i;
      w->cur_l[i] = i == 0 ? count : w->back_l[j + 1];
      w->cur_m[i] = w->back_m[j];
      w->cur_d[i] = w->back_d[j];
    }
    steps = matches;
    if (w->back_l[0] != 0) {
      w->cur_l[steps] = w->back_l[0];
      w->cur_m[steps] = 0;
      w->cur_d[steps] = 0;
      ++steps;
    }
  }
  w->cur_count = steps;
  return true;
}

// The cheapest state at q: -1 for the match-ended state, else the row index.
inline int cheapest_at(const vemralzfse_optimal_work* w, int64_t q, int cap) {
  int best = -2;
  int32_t best_cost = 0;
  const int32_t end_cost = int32_t(w->end_key[q] >> 32);
  if (end_cost <= kReachedMax) {
    best = -1;
    best_cost = end_cost;
  }
  const vemralzfse_parse_state* row = w->rows + q * cap;
  for (int i = 0; i < w->row_count[q]; ++i) {
    if (best == -2 || row[i].cost < best_cost) {
      best = i;
      best_cost = row[i].cost;
    }
  }
  return best;
}

// The symbol costs of one parse pass by length, from the work record's current tables.
struct PassCosts {
  // Seven zero entries behind the longest match give the three-lane relaxation its room.
  int32_t mcost[kMaxMatch + 8];
  // mcost in the high half of a match key.
  uint64_t mkey[kMaxMatch + 8];
  int32_t lcost[kMaxRun + 1];
  // One more literal on an open run of r: the cost change besides the literal itself (a run of
  // 315 is closed and a new one begins).
  int32_t grow[kMaxRun + 1];
};

void fill_pass_costs(const vemralzfse_optimal_work* w, PassCosts& c) {
  // Each symbol covers a run of lengths: filled run by run, not every one of the 2,367 lengths
  // through the symbol function, at every pass.
  const auto fill = [](int32_t* cost, uint64_t* key, uint32_t lo, uint32_t hi, int32_t v) {
    std::fill(cost + lo, cost + hi, v);
    if (key != nullptr) std::fill(key + lo, key + hi, uint64_t(uint32_t(v)) << 32);
  };
  static constexpr uint32_t kMFrom[6] = {16, 24, 56, 312, kMaxMatch + 1, kMaxMatch + 8};
  static constexpr uint32_t kLFrom[5] = {16, 20, 28, 60, kMaxRun + 1};
  for (uint32_t l = 0; l < 16; ++l) {
    c.mcost[l] = w->m_cost[l];
    c.mkey[l] = uint64_t(uint32_t(c.mcost[l])) << 32;
    c.lcost[l] = w->l_cost[l];
  }
  for (int i = 0; i < 4; ++i) fill(c.mcost, c.mkey, kMFrom[i], kMFrom[i + 1], w->m_cost[16 + i]);
  fill(c.mcost, c.mkey, kMFrom[4], kMFrom[5], 0);
  for (int i = 0; i < 4; ++i) fill(c.lcost, nullptr, kLFrom[i], kLFrom[i + 1], w->l_cost[16 + i]);
  for (uint32_t r = 0; r < kMaxRun; ++r) c.grow[r] = c.lcost[r + 1] - c.lcost[r];
  c.grow[kMaxRun] = -c.lcost[kMaxRun] + w->l_cost[19] + c.lcost[1];
}

// Distance of the match that an end key (at a position after the block's start) records.
inline int32_t key_dist(const vemralzfse_optimal_work* w, uint64_t key) {
  const uint32_t tag = uint32_t(key);
  const uint32_t slot = tag & kSlotMask;
  const int64_t from = tag >> kSlotBits;
  return slot == 0 ? w->rep_dist[from] : int32_t(w->cand_dist[w->cand_start[from] + slot - 1]);
}

// One dynamic-programming pass over [start, end) with the current cost tables,
// leaving the parse in cur_*. false when it needs more than seq_capacity steps.
// Cap is the row capacity when known at compile time (0: read it from the work record).
template <int Cap>
bool parse_pass(vemralzfse_optimal_work* w, const uint8_t* in, int64_t n, int64_t start,
                int64_t end, int64_t limit) {
  PassCosts costs;
  fill_pass_costs(w, costs);
  const int32_t* const mcost = costs.mcost;
  const int32_t* const grow = costs.grow;
  // The run and key that follow one more literal on an open run of r.
  int16_t grown_run[kMaxRun + 1];
  int8_t grown_key[kMaxRun + 1];
  for (uint32_t r = 0; r < kMaxRun; ++r) {
    grown_run[r] = int16_t(r + 1);
    grown_key[r] = int8_t(vemralzfse_opt_l_symbol(r + 1));
  }
  grown_run[kMaxRun] = 1;
  grown_key[kMaxRun] = 1;

  const int cap = Cap != 0 ? Cap : w->state_capacity;
  const int states = w->states;
  const int32_t v = w->depth < 16 ? 4 : 2;
  uint64_t* const end_key = w->end_key;
  int32_t* const rep_dist = w->rep_dist;
  auto dist_of = [&](uint64_t key) { return key_dist(w, key); };
  uint8_t* row_count = w->row_count;
  vemralzfse_parse_state* rows = w->rows;

  end_key[start] = 0;
  row_count[start] = 0;
  std::fill(end_key + start + 1, end_key + end + 1, uint64_t{kUnreached} << 32);
  std::fill(row_count + start + 1, row_count + end + 1, uint8_t{0});

  for (int64_t p = start; p < end; ++p) {
    const vemralzfse_parse_state* row = rows + p * cap;
    const int rc = row_count[p];
    const int32_t end_cost = int32_t(end_key[p] >> 32);
    const bool has_end = end_cost <= kReachedMax;
    const int32_t end_dist = has_end && p > start ? dist_of(end_key[p]) : 0;
    if (!has_end && rc == 0) continue;
    // The cheapest state (match-ended state first, then the row in key order) gives the
    // match base; with one state too many, the most expensive one (the last of equal maxima)
    // gets no successor.
    int32_t mc = has_end ? end_cost : row[0].cost;
    int32_t r = has_end ? end_dist : row[0].dist;
    int32_t worst = mc;
    int worst_at = has_end ? -1 : 0;
    for (int i = has_end ? 0 : 1; i < rc; ++i) {
      const int32_t c = row[i].cost;
      if (c < mc) {
        mc = c;
        r = row[i].dist;
      }
      if (c >= worst) {
        worst = c;
        worst_at = i;
      }
    }
    const int drop = int(has_end) + rc > states ? worst_at : -2;

    // One more literal for every kept state. Only position p fills the row of p + 1, and
    // the successors arrive in key order except after a run of 315 wrapped.
    const int32_t lit = w->lit_cost[in[p]];
    vemralzfse_parse_state* next = rows + (p + 1) * cap;
    int nc = 0;
    if (has_end && drop != -1) {
      next[0] = {end_cost + lit + grow[0], end_dist, 1, 1, 0};
      nc = 1;
    }
    for (int i = 0; i < rc; ++i) {
      if (i == drop) continue;
      const vemralzfse_parse_state& s = row[i];
      const vemralzfse_parse_state t{s.cost + lit + grow[s.run], s.dist, grown_run[s.run],
                                     grown_key[s.run], s.key};
      if (nc == 0 || next[nc - 1].key < t.key) {
        if (nc < cap) next[nc++] = t;
        continue;
      }
      if (next[nc - 1].key == t.key) {
        if (t.cost < next[nc - 1].cost) next[nc - 1] = t;
        continue;
      }
      int j = 0;
      while (j < nc && next[j].key < t.key) ++j;
      if (next[j].key == t.key) {
        if (t.cost < next[j].cost) next[j] = t;
      } else if (nc < cap) {
        for (int m = nc; m > j; --m) next[m] = next[m - 1];
        next[j] = t;
        ++nc;
      }
    }
    row_count[p + 1] = uint8_t(nc);

    if (p >= limit) continue;
    const int32_t base0 = mc + w->match_penalty + w->l_cost[0];
    const int64_t room = end - p;
    // One compare and one store per length: the key holds the cost and which match it is.
    auto relax = [&](int64_t lo, int64_t hi, int32_t base, uint32_t tag)
        __attribute__((always_inline)) {
      for (int64_t l = lo; l <= hi; ++l) {
        const uint64_t key = uint64_t(uint32_t(base + mcost[l])) << 32 | tag;
        const uint64_t old = end_key[p + l];
        end_key[p + l] = key < old ? key : old;
      }
    };
    const uint32_t tag = uint32_t(p) << kSlotBits;
    if (r > 0 && p >= r && load16(in + p - r) == load16(in + p)) {
      const int64_t rmax = std::min<int64_t>(n - p - 8, kMaxMatch);
      const int64_t rl = common_length(in + p - r, in + p, rmax);
      rep_dist[p] = r;
      relax(std::max<int64_t>(rl - v, 2), std::min(rl, room), base0 + w->d_cost[0], tag);
    }
    const int ncand = w->cand_count[p];
    const uint32_t* cl = w->cand_len + w->cand_start[p];
    const uint32_t* cd = w->cand_dist + w->cand_start[p];
    for (int i = 0; i < ncand; ++i) {
      const int64_t k = cl[i] & 0xFFFF;
      const int32_t d = int32_t(cd[i]);
      // A candidate's distance is never 0, so it equals r only when r names a match.
      const uint32_t dsym = d == r ? 0 : (cl[i] >> 16) & 0xFF;
      relax(std::max<int64_t>(k - v, 3), std::min(k, room), base0 + w->d_cost[dsym],
            tag | uint32_t(i + 1));
    }
  }

  // Walk back from the end; matches are collected last first.
  int32_t matches = 0;
  uint32_t count = 0;
  int64_t q = end;
  int sel = end > start ? cheapest_at(w, q, cap) : -1;
  while (q > start) {
    if (sel >= 0) {
      const vemralzfse_parse_state& s = rows[q * cap + sel];
      ++count;
      const int pk = s.pred_key;
      --q;
      if (pk == 0) {
        sel = -1;
      } else {
        const vemralzfse_parse_state* row = rows + q * cap;
        sel = 0;
        while (row[sel].key != pk) ++sel;
      }
    } else {
      q = record_back_match(w, q, matches, count, dist_of);
      if (q < 0) return false;
      if (q > start) sel = cheapest_at(w, q, cap);
    }
  }
  return finish_pass(w, matches, count);
}

// The same pass with the literal-run states of a position held in the lanes of one vector: lane
// 0 the match-ended state, lanes 1.. the row in key order. The row never leaves the registers;
// what the walk back needs is kept per position: the lane each row state came from (three bits
// per state, half the trace a byte each would write per pass) and the lane of the cheapest state.
// Rows of up to 7 states.
struct LaneTrace {
  uint32_t* from;     // 65537: bits 3j..3j+2 = source lane of row state j
  uint8_t* cheapest;  // 65537: lane of the cheapest state
};

// Lanes of a relaxation of one, two or three lengths from its lowest length on.
alignas(32) constexpr int64_t kLowLanes[3][4] = {{-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};

// Compaction of the kept lanes of a mask into lanes 1..count: the permutation, whose lanes
// 1..count also carry the sign bit (the permute reads only the low three bits, so the same
// load marks the lanes that hold a state), and the source lane of every row state (three bits
// for each, as the trace keeps them).
struct CompactEntry {
  alignas(32) int32_t idx[8];
  uint32_t src;
};
struct CompactTable {
  CompactEntry e[256];
};
constexpr CompactTable make_compact() {
  CompactTable t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      if ((m >> i & 1) == 0) continue;
      if (c < 7) t.e[m].idx[c + 1] = int32_t(i | 0x80000000u);
      t.e[m].src |= i << (3 * c);
      ++c;
    }
  }
  return t;
}
constexpr CompactTable kCompact = make_compact();

// The smallest row array (one state per position) holds the trace.
static_assert(786444 >= (kPositions + 1) * (sizeof(uint32_t) + 1));

LaneTrace lane_trace(vemralzfse_optimal_work* w) {
  // The row array is not used by this pass; its room holds the trace.
  auto* from = reinterpret_cast<uint32_t*>(w->rows);
  return {from, reinterpret_cast<uint8_t*>(from + kPositions + 1)};
}

// b in the lanes whose sign bit `mask` sets, else a.
inline __m256i blend_signed(__m256i a, __m256i b, __m256i mask) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(mask)));
}

inline uint32_t lane_bits(__m256i v) {
  return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

// The smallest of the eight lanes, in every lane.
inline __m256i lanes_min(__m256i v) {
  v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
  v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
  return _mm256_min_epi32(v, _mm256_permute2x128_si256(v, v, 1));
}
inline __m256i lanes_max(__m256i v) {
  v = _mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
  v = _mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
  return _mm256_max_epi32(v, _mm256_permute2x128_si256(v, v, 1));
}

// Constants of the lane pass read from memory at each use: held in registers they crowd out
// the lane state, and the compiler rebuilds them with three instructions each.
alignas(32) constexpr int32_t kLaneConst[7][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},         {315, 315, 315, 315, 315, 315, 315, 315},
    {7, 7, 7, 7, 7, 7, 7, 7},         {16, 16, 16, 16, 16, 16, 16, 16},
    {19, 19, 19, 19, 19, 19, 19, 19}, {27, 27, 27, 27, 27, 27, 27, 27},
    {59, 59, 59, 59, 59, 59, 59, 59}};
enum LaneConst { k1, k315, k7, k16, k19, k27, k59 };
static_assert(kMaxRun == 315);

template <int32_t V>
bool parse_pass_lanes(vemralzfse_optimal_work* w, const uint8_t* in, int64_t n, int64_t start,
                      int64_t end, int64_t limit) {
  PassCosts costs;
  fill_pass_costs(w, costs);
  const int32_t* const mcost = costs.mcost;
  const uint64_t* const mkey = costs.mkey;
  const int32_t* const grow = costs.grow;

  const uint32_t states = uint32_t(w->states);
  uint64_t* const end_key = w->end_key;
  int32_t* const rep_dist = w->rep_dist;
  auto dist_of = [&](uint64_t key) { return key_dist(w, key); };
  const LaneTrace trace = lane_trace(w);

  end_key[start] = 0;
  std::fill(end_key + start + 1, end_key + end + 1, uint64_t{kUnreached} << 32);
  // The start's key names the repeat of position 0, which no parse tries (no match ends before
  // it): its distance 0 gives the start no match.
  rep_dist[0] = 0;

  const __m256i inf = _mm256_set1_epi32(kUnreached);
  const __m256i first = _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0);
  const __m256i behind = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  // Costs of absent lanes are kUnreached, their runs 0 (a valid index of the grow table).
  __m256i cost = inf, dist = _mm256_setzero_si256(), run = _mm256_setzero_si256();
  const __m256i grow_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grow));
  const __m256i grow_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grow + 8));
  const __m256i grow19 = _mm256_set1_epi32(grow[19]);
  const __m256i grow27 = _mm256_set1_epi32(grow[27]);
  const __m256i grow59 = _mm256_set1_epi32(grow[59]);
  // Unknown to the compiler, so that it reads the constants instead of rebuilding them.
  const int32_t(*lane_table)[8] = kLaneConst;
  asm("" : "+r"(lane_table));
  auto lane_const = [&](LaneConst c) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lane_table[c]));
  };

  // Puts the match-ended state of q into lane 0; answers whether there is one.
  auto enter_end = [&](int64_t q) {
    const uint64_t ek = end_key[q];
    const int32_t end_cost = int32_t(ek >> 32);
    const bool has_end = end_cost <= kReachedMax;
    // An unreached key's tag is 0, as is the start's: it names the repeat of position 0, whose
    // distance is 0. So no branch on whether a match ends here, which the predictor misses.
    const int32_t end_dist = dist_of(ek);
    cost = _mm256_blendv_epi8(cost, _mm256_set1_epi32(has_end ? end_cost : kUnreached), first);
    dist = _mm256_blendv_epi8(dist, _mm256_set1_epi32(end_dist), first);
    return has_end;
  };

  // The repeat length known at position rep_at for distance rep_r.
  int64_t rep_at = -1, rep_len = 0;
  int32_t rep_r = 0;
  // Row states in lanes 1..row_n. The lanes that hold a state follow from it and from the
  // match-ended state, without reading them back from the costs: the compaction's table load
  // then waits for the costs only where a state is dropped or two meet.
  uint32_t row_n = 0;
  for (int64_t p = start; p < end; ++p) {
    const uint32_t present = uint32_t(enter_end(p)) | ((2u << row_n) - 2);
    if (present == 0) continue;  // unreached: the next row stays empty

    // The cheapest state (first of equal costs) gives the match base.
    const __m256i low = lanes_min(cost);
    const uint32_t imin = uint32_t(__builtin_ctz(lane_bits(_mm256_cmpeq_epi32(cost, low))));
    const int32_t mc = _mm256_cvtsi256_si32(low);
    const int32_t r =
        _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(dist, _mm256_set1_epi32(int32_t(imin))));
    trace.cheapest[p] = uint8_t(imin);
    // With one state too many, the most expensive one (the last of equal maxima) goes.
    uint32_t keep = present;
    if (uint32_t(__builtin_popcount(present)) > states) {
      const __m256i shown = _mm256_or_si256(cost, _mm256_cmpeq_epi32(cost, inf));
      const uint32_t top = lane_bits(_mm256_cmpeq_epi32(shown, lanes_max(shown)));
      keep &= ~(1u << (31 - __builtin_clz(top)));
    }

    // One more literal for every state.
    const int32_t lit = w->lit_cost[in[p]];
    // The cost change of one more literal is 0 for most runs: a lookup for runs below 16, the
    // three longer runs that cross into the next symbol, and the closed run (not handled here).
    const __m256i small = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(grow_lo, run),
                                             _mm256_permutevar8x32_epi32(grow_hi, run),
                                             _mm256_cmpgt_epi32(run, lane_const(k7)));
    const __m256i step = _mm256_add_epi32(
        _mm256_and_si256(small, _mm256_cmpgt_epi32(lane_const(k16), run)),
        _mm256_add_epi32(
            _mm256_and_si256(_mm256_cmpeq_epi32(run, lane_const(k19)), grow19),
            _mm256_add_epi32(_mm256_and_si256(_mm256_cmpeq_epi32(run, lane_const(k27)), grow27),
                             _mm256_and_si256(_mm256_cmpeq_epi32(run, lane_const(k59)), grow59))));
    const __m256i grown_cost =
        _mm256_add_epi32(cost, _mm256_add_epi32(step, _mm256_set1_epi32(lit)));
    const __m256i grown_run = _mm256_add_epi32(run, lane_const(k1));
    uint32_t src;
    __m256i next_cost, next_dist, next_run;
    if (__builtin_expect((lane_bits(_mm256_cmpeq_epi32(run, lane_const(k315))) & keep) != 0, 0)) {
      // A run of 315 closes and its successor begins a new run: merge as the row pass does.
      alignas(32) int32_t gc[8], gd[8], gr[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(gc), cost);
      _mm256_store_si256(reinterpret_cast<__m256i*>(gd), dist);
      _mm256_store_si256(reinterpret_cast<__m256i*>(gr), run);
      // Kept lanes only: an absent lane's cost is kUnreached, which one more literal overflows.
      for (uint32_t i = 0; i < 8; ++i) {
        if (keep >> i & 1) gc[i] += grow[gr[i]] + lit;
      }
      alignas(32) int32_t oc[8], od[8], orun[8];
      uint8_t ok[8], os[8];
      uint32_t nc = 0;
      for (uint32_t i = 0; i < 8; ++i) {
        if ((keep >> i & 1) == 0) continue;
        const int32_t tr = gr[i] == int32_t(kMaxRun) ? 1 : gr[i] + 1;
        const uint8_t tk = uint8_t(vemralzfse_opt_l_symbol(uint32_t(tr)));
        uint32_t j = 0;
        while (j < nc && ok[j] < tk) ++j;
        if (j < nc && ok[j] == tk) {
          if (gc[i] < oc[j]) {
            oc[j] = gc[i], od[j] = gd[i], orun[j] = tr, os[j] = uint8_t(i);
          }
          continue;
        }
        for (uint32_t m = nc; m > j; --m) {
          oc[m] = oc[m - 1], od[m] = od[m - 1], orun[m] = orun[m - 1];
          ok[m] = ok[m - 1], os[m] = os[m - 1];
        }
        oc[j] = gc[i], od[j] = gd[i], orun[j] = tr, ok[j] = tk, os[j] = uint8_t(i);
        ++nc;
      }
      alignas(32) int32_t lc[8], ld[8], lr[8];
      src = 0;
      for (uint32_t j = 0; j < 8; ++j) {
        const bool in_row = j >= 1 && j <= nc;
        lc[j] = in_row ? oc[j - 1] : kUnreached;
        ld[j] = in_row ? od[j - 1] : 0;
        lr[j] = in_row ? orun[j - 1] : 0;
        if (j < nc) src |= uint32_t(os[j]) << (3 * j);
      }
      row_n = nc;
      next_cost = _mm256_load_si256(reinterpret_cast<const __m256i*>(lc));
      next_dist = _mm256_load_si256(reinterpret_cast<const __m256i*>(ld));
      next_run = _mm256_load_si256(reinterpret_cast<const __m256i*>(lr));
    } else {
      // Keys after the literal; two neighbours that meet on one key keep the cheaper state,
      // the earlier one on equal costs. No other states can meet: a key grows by at most one.
      const __m256i key =
          _mm256_sub_epi32(_mm256_sub_epi32(_mm256_min_epi32(grown_run, lane_const(k16)),
                                            _mm256_cmpgt_epi32(grown_run, lane_const(k19))),
                           _mm256_add_epi32(_mm256_cmpgt_epi32(grown_run, lane_const(k27)),
                                            _mm256_cmpgt_epi32(grown_run, lane_const(k59))));
      const uint32_t meet =
          lane_bits(_mm256_cmpeq_epi32(key, _mm256_permutevar8x32_epi32(key, behind))) & keep &
          (keep << 1);
      if (meet != 0) {
        const uint32_t cheaper = lane_bits(
            _mm256_cmpgt_epi32(_mm256_permutevar8x32_epi32(grown_cost, behind), grown_cost));
        keep &= ~(((meet & cheaper) >> 1) | (meet & ~cheaper));
      }
      // Kept lanes, in order, into lanes 1..nc (one table load keeps the chain from one
      // position to the next short: the sign bits of the permutation mark the lanes in use).
      const CompactEntry& ce = kCompact.e[keep & 0xFF];
      src = ce.src;
      row_n = uint32_t(__builtin_popcount(keep));
      const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(ce.idx));
      next_cost = blend_signed(inf, _mm256_permutevar8x32_epi32(grown_cost, idx), idx);
      next_dist = _mm256_permutevar8x32_epi32(dist, idx);
      next_run =
          blend_signed(_mm256_setzero_si256(), _mm256_permutevar8x32_epi32(grown_run, idx), idx);
    }
    trace.from[p + 1] = src;
    cost = next_cost;
    dist = next_dist;
    run = next_run;

    if (p >= limit) continue;
    const int32_t base0 = mc + w->match_penalty + w->l_cost[0];
    const int64_t room = end - p;
    auto relax_loop = [&](int64_t lo, int64_t hi, int32_t base, uint32_t tag) {
      for (int64_t l = lo; l <= hi; ++l) {
        const uint64_t key = uint64_t(uint32_t(base + mcost[l])) << 32 | tag;
        const uint64_t old = end_key[p + l];
        end_key[p + l] = key < old ? key : old;
      }
    };
    // Lengths len - V .. len, none below lo.
    auto relax = [&](int64_t len, int64_t lo, int32_t base, uint32_t tag)
        __attribute__((always_inline)) {
      if constexpr (V == 2) {
        // Lengths s .. len (one to three) in the low lanes of four that start at the lowest
        // one, so that no store of position p touches a key below p + lo: the next position's
        // key does not wait for this position's matches. The key only where it improves, the
        // old keys elsewhere, in one whole store (a masked store is not forwarded to the next
        // load), which also writes back the lengths after len: they must lie in the block.
        // The length costs already in the high halves: one 64-bit add makes the keys (the
        // carry out of the high half is the 32-bit wrap of the scalar key).
        const int64_t s = std::max<int64_t>(len - 2, lo);
        if (__builtin_expect(s + 3 > room, 0)) {
          relax_loop(s, std::min(len, room), base, tag);
          return;
        }
        const __m256i key =
            _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mkey + s)),
                             _mm256_set1_epi64x(int64_t(uint64_t(uint32_t(base)) << 32 | tag)));
        uint64_t* const at = end_key + p + s;
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i lanes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLowLanes[len - s]));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(at),
            _mm256_blendv_epi8(old, key, _mm256_and_si256(lanes, _mm256_cmpgt_epi64(old, key))));
      } else {
        if (__builtin_expect(len >= room, 0)) {
          relax_loop(std::max<int64_t>(len - V, lo), room, base, tag);
          return;
        }
        // V + 1 fixed steps, those below lo repeating lo (the minimum makes a repeat harmless).
        uint64_t* const at = end_key + p;
#pragma GCC unroll 8
        for (int32_t j = 0; j <= V; ++j) {
          const int64_t l = std::max<int64_t>(len - V + j, lo);
          const uint64_t key = uint64_t(uint32_t(base + mcost[l])) << 32 | tag;
          const uint64_t old = at[l];
          at[l] = key < old ? key : old;
        }
      }
    };
    const uint32_t tag = uint32_t(p) << kSlotBits;
    // The candidates before the repeat: their keys then do not wait behind the repeat's store,
    // whose place waits for r (the keys are minima, taken in any order).
    const int ncand = w->cand_count[p];
    const uint32_t* cl = w->cand_len + w->cand_start[p];
    const uint32_t* cd = w->cand_dist + w->cand_start[p];
    for (int i = 0; i < ncand; ++i) {
      const int64_t k = cl[i] & 0xFFFF;
      const int32_t d = int32_t(cd[i]);
      // A candidate's distance is never 0, so it equals r only when r names a match.
      const uint32_t dsym = d == r ? 0 : (cl[i] >> 16) & 0xFF;
      relax(k, 3, base0 + w->d_cost[dsym], tag | uint32_t(i + 1));
    }
    if (r > 0 && p >= r) {
      // The repeat of the position before, one byte on, is the same match one shorter (its
      // length stopped at a mismatch or at the end of the readable input, both one byte
      // nearer now): long repeats are then measured once instead of at every position.
      int64_t rl = 0;
      if (p == rep_at && r == rep_r) {
        rl = rep_len;
      } else if (load16(in + p - r) == load16(in + p)) {
        rl = common_length(in + p - r, in + p, std::min<int64_t>(n - p - 8, kMaxMatch));
      }
      if (rl >= 2) {
        rep_dist[p] = r;
        relax(rl, 2, base0 + w->d_cost[0], tag);
        // A length at the longest match may stand for a longer one.
        if (rl < kMaxMatch) rep_at = p + 1, rep_r = r, rep_len = rl - 1;
      }
    }
  }

  // The cheapest state at the end.
  int sel = -1;
  if (end > start) {
    enter_end(end);
    const uint32_t bits = lane_bits(_mm256_cmpeq_epi32(cost, lanes_min(cost)));
    sel = int(__builtin_ctz(bits)) - 1;
  }
  // Walk back from the end; matches are collected last first.
  int32_t matches = 0;
  uint32_t count = 0;
  int64_t q = end;
  while (q > start) {
    if (sel >= 0) {
      ++count;
      sel = int((trace.from[q] >> (3 * sel)) & 7) - 1;
      --q;
    } else {
      q = record_back_match(w, q, matches, count, dist_of);
      if (q < 0) return false;
      if (q > start) sel = int(trace.cheapest[q]) - 1;
    }
  }
  return finish_pass(w, matches, count);
}

// The level table's row capacities get their own copies of the pass.
bool run_pass(vemralzfse_optimal_work* w, const uint8_t* in, int64_t n, int64_t start, int64_t end,
              int64_t limit) {
  if (w->state_capacity <= 7) {
    return w->depth < 16 ? parse_pass_lanes<4>(w, in, n, start, end, limit)
                         : parse_pass_lanes<2>(w, in, n, start, end, limit);
  }
  switch (w->state_capacity) {
    case 1:
      return parse_pass<1>(w, in, n, start, end, limit);
    case 2:
      return parse_pass<2>(w, in, n, start, end, limit);
    case 4:
      return parse_pass<4>(w, in, n, start, end, limit);
    case 8:
      return parse_pass<8>(w, in, n, start, end, limit);
    default:
      return parse_pass<0>(w, in, n, start, end, limit);
  }
}

// Makes the pass's parse the kept one: the step arrays trade places (the next pass writes its
// own steps over the old kept ones).
void keep_current(vemralzfse_optimal_work* w) {
  std::swap(w->cur_l, w->best_l);
  std::swap(w->cur_m, w->best_m);
  std::swap(w->cur_d, w->best_d);
  w->best_count = w->cur_count;
}

int32_t push_step(vemralzfse_state* s, uint32_t l, uint32_t m, uint32_t d) {
  if (l == 0 && m == 0) return 0;
  vemralzfse_step step;
  step.pos = s->literal_cursor + l;
  step.from = m != 0 ? step.pos - d : step.pos - 1;
  step.length = int32_t(m);
  return vemralzfse_push_or_emit(s, step);
}

int32_t push_best(vemralzfse_state* s, const vemralzfse_optimal_work* w, int32_t first,
                  int32_t last) {
  for (int32_t i = first; i < last; ++i) {
    if (push_step(s, w->best_l[i], w->best_m[i], w->best_d[i]) != 0) return -2;
  }
  return 0;
}

}  // namespace

uint64_t vemralzfse_optimal_work_size(const vemralzfse_params* params) {
  if (params == nullptr) return 0;
  const Dims d = dims_of(params->optimal);
  uint64_t t = round8(kRecordBytes + d.k * 524288 + 524288);
  t = round8(t + (uint64_t{4} << d.h) + 131072);
  t = round8(t + d.s * 786444 + 65544);
  for (int i = 0; i < 4; ++i) t = round8(t + 262148);
  for (int i = 0; i < 6; ++i) t = round8(t + 131076);
  t = round8(t + 262160);
  t = round8(t + d.b);
  for (int i = 0; i < 2; ++i) t = round8(t + 131076);
  t += 131080;
  if (d.tuning) t += 30000;
  return t;
}

vemralzfse_optimal_work* vemralzfse_optimal_setup(void* area, const vemralzfse_params* params) {
  const vemralzfse_optimal_fields& f = params->optimal;
  const Dims dm = dims_of(f);
  uint8_t* base = static_cast<uint8_t*>(area);
  auto* w = static_cast<vemralzfse_optimal_work*>(area);
  std::memset(w, 0, sizeof(*w));

  int32_t cand = clamp(f.candidates, 1, 64);
  if (f.depth >= 1 && f.depth < cand) cand = f.depth;
  w->seq_capacity = kSeqCapacity;
  w->candidates = std::max(cand, 1);
  w->state_capacity = int32_t(dm.s);
  w->max_blocks = std::max(f.max_blocks, 1);
  w->hash_bits = clamp(f.hash_bits, 10, 20);
  w->tuning_rounds = std::max(f.tuning_rounds, 0);
  w->depth = f.depth;
  w->passes = f.passes;
  w->reparse = f.reparse;
  w->states = f.states;
  w->match_penalty = f.match_penalty;

  uint64_t off = kRecordBytes;
  auto take = [&](uint64_t bytes) {
    uint8_t* p = base + off;
    off += bytes;
    return p;
  };
  auto align = [&] { off = round8(off); };
  const uint64_t slots = uint64_t(kPositions) * uint64_t(w->candidates);
  w->cand_len = reinterpret_cast<uint32_t*>(take(slots * 4));
  w->cand_dist = reinterpret_cast<uint32_t*>(take(slots * 4));
  w->tree = reinterpret_cast<int32_t*>(take(uint64_t(kPositions) * 8));
  align();
  w->heads = reinterpret_cast<int32_t*>(take(uint64_t{4} << dm.h));
  w->cand_count = reinterpret_cast<uint16_t*>(take(uint64_t(kPositions) * 2));
  align();
  w->rows = reinterpret_cast<vemralzfse_parse_state*>(take(dm.s * 786444));
  w->row_count = take(65537);
  off = round8(off - 65537 + 65544);
  uint64_t per = 262148;
  w->rep_dist = reinterpret_cast<int32_t*>(take(per));
  align();
  w->end_key = reinterpret_cast<uint64_t*>(take(per));
  align();
  take(per);
  align();
  w->cand_start = reinterpret_cast<uint32_t*>(take(per));
  vemralzfse_fill_log2_table(w);
  align();
  uint32_t** steps[6] = {&w->cur_l, &w->cur_m, &w->cur_d, &w->best_l, &w->best_m, &w->best_d};
  for (uint32_t** s : steps) {
    *s = reinterpret_cast<uint32_t*>(take(131076));
    align();
  }
  w->prefix_pos = reinterpret_cast<int64_t*>(take(262160));
  align();
  w->split_points = reinterpret_cast<int32_t*>(take(dm.b));
  align();
  w->back_m = reinterpret_cast<uint32_t*>(take(131076));
  align();
  w->back_d = reinterpret_cast<uint32_t*>(take(131076));
  align();
  w->back_l = reinterpret_cast<uint32_t*>(take(131080));
  w->symbol_scratch = w->tuning_rounds >= 1 ? take(30000) : nullptr;
  return w;
}

int32_t vemralzfse_optimal_parse(vemralzfse_state* state, vemralzfse_optimal_work* w, int64_t start,
                                 int64_t end, int64_t limit, int32_t reparse,
                                 const uint32_t* l_hist, const uint32_t* m_hist,
                                 const uint32_t* d_hist, const uint32_t* lit_hist) {
  const uint8_t* in = state->input;
  const int64_t n = state->input_size;
  if (l_hist == nullptr || m_hist == nullptr || d_hist == nullptr || lit_hist == nullptr) {
    greedy_statistics(w, in, start, end, limit, w->pass_l_hist, w->pass_m_hist, w->pass_d_hist,
                      w->pass_lit_hist);
    vemralzfse_symbol_costs(w, w->pass_l_hist, w->pass_m_hist, w->pass_d_hist, w->pass_lit_hist);
  } else {
    vemralzfse_symbol_costs(w, l_hist, m_hist, d_hist, lit_hist);
  }
  w->best_count = 0;

  const int32_t passes = reparse != 0 ? 1 : w->passes;
  double best_estimate = 1e300;
  double previous = 0;
  const vemralzfse_hist_set pass{w->pass_l_hist, w->pass_m_hist, w->pass_d_hist, w->pass_lit_hist};
  // The symbol costs a pass ran with: when its own statistics give back the same costs, the next
  // pass would repeat it exactly, find no better estimate and end the loop, so it is not run.
  CostTables used;
  for (int32_t i = 0; i < passes; ++i) {
    used.take(w);
    if (!run_pass(w, in, n, start, end, limit)) return 0;
    if (passes == 1) {
      // The only pass: its parse is kept whatever its estimate, which nothing else reads.
      keep_current(w);
      break;
    }
    std::memset(w->pass_l_hist, 0, sizeof(w->pass_l_hist));
    std::memset(w->pass_m_hist, 0, sizeof(w->pass_m_hist));
    std::memset(w->pass_d_hist, 0, sizeof(w->pass_d_hist));
    std::memset(w->pass_lit_hist, 0, sizeof(w->pass_lit_hist));
    vemralzfse_count_steps(in, start, w->cur_l, w->cur_m, w->cur_d, 0, w->cur_count, pass);
    const double e = vemralzfse_symbol_costs(w, w->pass_l_hist, w->pass_m_hist, w->pass_d_hist,
                                             w->pass_lit_hist);
    if (e < best_estimate) {
      best_estimate = e;
      keep_current(w);
    }
    if (i >= 1 && previous - e < 32) break;
    if (used.same_as(w)) break;
    previous = e;
  }
  return 1;
}

int32_t vemralzfse_optimal_encode(vemralzfse_state* state) {
  vemralzfse_optimal_work* w = state->optimal_work;
  if (w == nullptr) return -3;
  if (w->candidates < 1) w->candidates = 1;
  if (w->candidates > 64) w->candidates = 64;
  if (w->depth < 1 || w->depth > 4096) w->depth = 32;
  if (w->passes < 1 || w->passes > 65536) w->passes = 2;
  if (w->states < 1 || w->states > 20) w->states = 4;
  if (w->match_penalty < 0 || w->match_penalty > 4096) w->match_penalty = 0;
  if (w->states > w->state_capacity) w->states = w->state_capacity;

  const int64_t n = state->input_size;
  state->scan_end = n - 8;
  auto done = [&](int32_t rc) {
    state->scan_pos = state->scan_end;
    return rc;
  };

  // The work arrays hold one chunk; the core never passes more.
  if (n < 0 || n > kPositions) return done(-2);
  vemralzfse_fill_log2_table(w);
  vemralzfse_optimal_find_matches(w, state->input, n);
  if (vemralzfse_optimal_parse(state, w, 0, n, n - 8, 0, nullptr, nullptr, nullptr, nullptr) == 0) {
    return done(-2);
  }

  int32_t nsplit = 0;
  if (w->max_blocks >= 2 && w->best_count > 1) {
    w->prefix_pos[0] = 0;
    for (int32_t i = 0; i < w->best_count; ++i) {
      w->prefix_pos[i + 1] = w->prefix_pos[i] + w->best_l[i] + w->best_m[i];
    }
    // At most 64 blocks, as the parameters allow: the block bounds below live on the stack.
    vemralzfse_split_blocks(state, w, 0, w->best_count, std::min(w->max_blocks, 64),
                            w->split_points, &nsplit);
    std::sort(w->split_points, w->split_points + nsplit);
  }

  if (nsplit > 0 && w->reparse != 0) {
    // Block bounds and, while the kept parse is still intact, each block's statistics:
    // every block parse overwrites the kept parse.
    constexpr int kStatBlocks = 8;
    int64_t bounds[65];
    bounds[0] = 0;
    for (int32_t i = 0; i < nsplit; ++i) bounds[i + 1] = w->prefix_pos[w->split_points[i]];
    bounds[nsplit + 1] = n;
    const bool own_stats = nsplit < 8;
    uint32_t stats[kStatBlocks][360];
    if (own_stats) {
      for (int32_t b = 0; b <= nsplit; ++b) {
        std::memset(stats[b], 0, sizeof(stats[b]));
        const int32_t first = b == 0 ? 0 : w->split_points[b - 1];
        const int32_t last = b == nsplit ? w->best_count : w->split_points[b];
        const vemralzfse_hist_set h{stats[b], stats[b] + 20, stats[b] + 40, stats[b] + 104};
        vemralzfse_count_steps(state->input, bounds[b], w->best_l, w->best_m, w->best_d, first,
                               last, h);
      }
    }
    for (int32_t b = 0; b <= nsplit; ++b) {
      int32_t ok;
      if (own_stats) {
        ok = vemralzfse_optimal_parse(state, w, bounds[b], bounds[b + 1], n - 8, 1, stats[b],
                                      stats[b] + 20, stats[b] + 40, stats[b] + 104);
      } else {
        ok = vemralzfse_optimal_parse(state, w, bounds[b], bounds[b + 1], n - 8, 1, nullptr,
                                      nullptr, nullptr, nullptr);
      }
      if (ok == 0) return done(-2);
      if (push_best(state, w, 0, w->best_count) != 0) return done(-2);
      if (b < nsplit && vemralzfse_emit_block(state) != 0) return done(-2);
    }
    return done(0);
  }

  int32_t next = 0;
  for (int32_t i = 0; i < w->best_count; ++i) {
    if (next < nsplit && w->split_points[next] == i) {
      if (vemralzfse_emit_block(state) != 0) return done(-2);
      ++next;
    }
    if (push_step(state, w->best_l[i], w->best_m[i], w->best_d[i]) != 0) return done(-2);
  }
  return done(0);
}
