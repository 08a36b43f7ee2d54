#include "vemra-lz/lzfse/lzfse_cost.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

constexpr uint8_t kLExtra[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr uint8_t kMExtra[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};

constexpr uint32_t d_extra(uint32_t s) { return s >> 2; }

struct Alphabet {
  uint32_t nstates;
  uint32_t nsymbols;
  uint32_t scale;  // 1024 / nstates: index scale into the log2 table
};
constexpr Alphabet kL{64, 20, 16};
constexpr Alphabet kM{64, 20, 16};
constexpr Alphabet kD{256, 64, 4};
constexpr Alphabet kLit{1024, 256, 1};

inline uint32_t extra_bits(int alphabet, uint32_t s) {
  switch (alphabet) {
    case 0:
      return kLExtra[s];
    case 1:
      return kMExtra[s];
    case 2:
      return d_extra(s);
    default:
      return 0;
  }
}

// Adds (sign +1) or removes (sign -1) one step's L, M and D counts. `dsym` is the D symbol
// the step is counted with (repeat already decided); ignored when m is 0.
inline void count_step(const vemralzfse_hist_set& h, uint32_t l, uint32_t m, uint32_t dsym,
                       int sign) {
  const uint32_t inc = uint32_t(sign);
  if (l >= 316) {
    h.l[19] += inc * ((l - 316) / 315 + 1);
    l = (l - 316) % 315 + 1;
  }
  h.l[vemralzfse_l_symbol(l)] += inc;
  if (m > 0) {
    h.m[vemralzfse_m_symbol(m)] += inc;
    h.d[dsym] += inc;
  }
}

// Moves the counts of l literal bytes from one histogram to another, in one loop: the loop's
// end is a guess for the branch predictor, so one loop for both costs half the misses.
inline void move_literals(uint32_t* to, uint32_t* from, const uint8_t* lits, uint32_t l) {
  for (uint32_t i = 0; i < l; ++i) {
    to[lits[i]] += 1;
    from[lits[i]] -= 1;
  }
}

void clear(const vemralzfse_hist_set& h) {
  std::memset(h.l, 0, 20 * sizeof(uint32_t));
  std::memset(h.m, 0, 20 * sizeof(uint32_t));
  std::memset(h.d, 0, 64 * sizeof(uint32_t));
  std::memset(h.lit, 0, 256 * sizeof(uint32_t));
}

// Payload and header bits of one alphabet for each of n histograms (at most kBatch): the same
// operations in the same order for each, n independent chains of additions that the processor
// overlaps. An absent symbol's payload term is a zero, whose addition leaves a sum as it is (a
// sum is never -0): added anyway, the loop has no branch on which symbols occur.
constexpr int kBatch = 20;
void alphabet_bits(const double* log2_table, const Alphabet& a, int which,
                   const uint32_t* const* counts, int n, double* bits) {
  uint16_t f[kBatch][256];
  for (int i = 0; i < n; ++i) vemralzfse_fse_normalize(a.nstates, a.nsymbols, counts[i], f[i]);
  double sum[kBatch] = {};
  for (uint32_t s = 0; s < a.nsymbols; ++s) {
    const double x = double(extra_bits(which, s));
    for (int i = 0; i < n; ++i) {
      const uint32_t fr = f[i][s] ? f[i][s] : 1;
      const double payload = double(counts[i][s]) * (x - log2_table[fr * a.scale]);
      sum[i] += vemralzfse_freq_code_bits(f[i][s]);
      sum[i] += payload;
    }
  }
  for (int i = 0; i < n; ++i) bits[i] = sum[i];
}

// Estimated block size from the bits of its four alphabets and its literal count.
inline double block_bits(double l, double m, double d, double lit, uint64_t literals) {
  double bits = 320;
  bits += l;
  bits += m;
  bits += d;
  bits += lit;
  bits += 8.0 * double((4 - literals % 4) % 4);
  return bits;
}

// Estimated block size of a histogram set with `literals` literal bytes.
double hist_cost(const double* log2_table, const vemralzfse_hist_set& h, uint64_t literals) {
  double l, m, d, lit;
  alphabet_bits(log2_table, kL, 0, &h.l, 1, &l);
  alphabet_bits(log2_table, kM, 1, &h.m, 1, &m);
  alphabet_bits(log2_table, kD, 2, &h.d, 1, &d);
  alphabet_bits(log2_table, kLit, 3, &h.lit, 1, &lit);
  return block_bits(l, m, d, lit, literals);
}

// Histograms of [a, s) and [s, b) of the kept parse, moved forward one step
// at a time so that a scan over many split candidates counts every step once.
class SplitSweep {
 public:
  SplitSweep(const uint8_t* input, const vemralzfse_optimal_work* w, int32_t a, int32_t b,
             const vemralzfse_hist_set& left, const vemralzfse_hist_set& right)
      : in_(input), w_(w), a_(a), b_(b), left_(left), right_(right) {}

  void start(int32_t s) {
    s_ = s;
    lit_known_ = false;
    clear(left_);
    clear(right_);
    left_lits_ = vemralzfse_count_steps(in_, w_->prefix_pos[a_], w_->best_l, w_->best_m, w_->best_d,
                                        a_, s, left_);
    right_lits_ = vemralzfse_count_steps(in_, w_->prefix_pos[s], w_->best_l, w_->best_m, w_->best_d,
                                         s, b_, right_);
    prev_left_ = 0;
    for (int32_t i = s - 1; i >= a_; --i) {
      if (w_->best_m[i] != 0) {
        prev_left_ = w_->best_d[i];
        break;
      }
    }
  }

  // Moves step s from the right part to the left part.
  void advance() {
    const uint32_t l = w_->best_l[s_], m = w_->best_m[s_], d = w_->best_d[s_];
    const uint8_t* lits = in_ + w_->prefix_pos[s_];
    if (l != 0) lit_known_ = false;
    // Right: step s was the first of [s, b), so its D was never a repeat.
    move_literals(left_.lit, right_.lit, lits, l);
    count_step(right_, l, m, m ? vemralzfse_opt_d_symbol(d) : 0, -1);
    right_lits_ -= l;
    const int32_t n = s_ + 1;
    if (n < b_ && w_->best_m[n] != 0 && m != 0 && w_->best_d[n] == d) {
      // The next step was a repeat of step s; as the first of its range it no longer is.
      right_.d[0] -= 1;
      right_.d[vemralzfse_opt_d_symbol(d)] += 1;
    }
    // Left: counted against the left part's previous distance.
    const uint32_t dsym = (d == prev_left_) ? 0 : vemralzfse_opt_d_symbol(d);
    count_step(left_, l, m, dsym, +1);
    left_lits_ += l;
    if (m != 0) prev_left_ = d;
    ++s_;
  }

  // Moves step s - 1 from the left part back to the right part: the counts become those that
  // start(s - 1) would make, from the steps moved alone.
  void retreat() {
    const int32_t t = s_ - 1;
    const uint32_t l = w_->best_l[t], m = w_->best_m[t], d = w_->best_d[t];
    const uint8_t* lits = in_ + w_->prefix_pos[t];
    if (l != 0) lit_known_ = false;
    // Left: step t was counted against the last match distance before it.
    uint32_t before = 0;
    for (int32_t i = t - 1; i >= a_; --i) {
      if (w_->best_m[i] != 0) {
        before = w_->best_d[i];
        break;
      }
    }
    const uint32_t dsym = (d == before) ? 0 : vemralzfse_opt_d_symbol(d);
    move_literals(right_.lit, left_.lit, lits, l);
    count_step(left_, l, m, dsym, -1);
    left_lits_ -= l;
    prev_left_ = before;
    // Right: step t is the first of [t, b), so its D is no repeat; the step after it, first
    // until now, becomes a repeat when it copies step t's distance.
    count_step(right_, l, m, m ? vemralzfse_opt_d_symbol(d) : 0, +1);
    right_lits_ += l;
    if (s_ < b_ && w_->best_m[s_] != 0 && m != 0 && w_->best_d[s_] == d) {
      right_.d[vemralzfse_opt_d_symbol(d)] -= 1;
      right_.d[0] += 1;
    }
    s_ = t;
  }

  // The two parts' estimates and their sum, the estimate of splitting at the sweep's point.
  struct Parts {
    double left, right;
    double sum() const { return left + right; }
  };

  int32_t pos() const { return s_; }

  // The counts of both parts at the sweep's point, kept for cost_batch as its entry j.
  struct Batch {
    uint32_t lmd[kBatch][104];  // L, M and D counts of the left (even) and right (odd) parts
    uint32_t lit[kBatch][256];  // literal counts of the entries whose literals moved
    int lit_of[kBatch / 2];     // the literal entry pair of each point
    uint64_t lits[kBatch];      // literal bytes of each part
    int n = 0;                  // points held
    int nlit = 0;               // literal entry pairs held
  };
  void snapshot(Batch& b) {
    const int j = b.n++;
    std::memcpy(b.lmd[2 * j], left_.l, 20 * 4);
    std::memcpy(b.lmd[2 * j] + 20, left_.m, 20 * 4);
    std::memcpy(b.lmd[2 * j] + 40, left_.d, 64 * 4);
    std::memcpy(b.lmd[2 * j + 1], right_.l, 20 * 4);
    std::memcpy(b.lmd[2 * j + 1] + 20, right_.m, 20 * 4);
    std::memcpy(b.lmd[2 * j + 1] + 40, right_.d, 64 * 4);
    b.lits[2 * j] = left_lits_;
    b.lits[2 * j + 1] = right_lits_;
    if (!lit_known_) {
      const int k = b.nlit++;
      std::memcpy(b.lit[2 * k], left_.lit, 256 * 4);
      std::memcpy(b.lit[2 * k + 1], right_.lit, 256 * 4);
      lit_known_ = true;
      b.lit_of[j] = k;
    } else {
      b.lit_of[j] = b.nlit - 1;  // -1: the terms already in lit_
    }
  }
  // The parts of every point held, as cost() at each would give them.
  void cost_batch(const Batch& b, Parts* out) {
    const double* t = w_->log2_table;
    const int n = 2 * b.n;
    const uint32_t* lc[kBatch];
    const uint32_t* mc[kBatch];
    const uint32_t* dc[kBatch];
    for (int i = 0; i < n; ++i) {
      lc[i] = b.lmd[i];
      mc[i] = b.lmd[i] + 20;
      dc[i] = b.lmd[i] + 40;
    }
    double l[kBatch], m[kBatch], d[kBatch], lit[kBatch];
    alphabet_bits(t, kL, 0, lc, n, l);
    alphabet_bits(t, kM, 1, mc, n, m);
    alphabet_bits(t, kD, 2, dc, n, d);
    if (b.nlit > 0) {
      const uint32_t* litc[kBatch];
      for (int i = 0; i < 2 * b.nlit; ++i) litc[i] = b.lit[i];
      alphabet_bits(t, kLit, 3, litc, 2 * b.nlit, lit);
    }
    for (int j = 0; j < b.n; ++j) {
      const int k = b.lit_of[j];
      const double ll = k < 0 ? lit_[0] : lit[2 * k];
      const double lr = k < 0 ? lit_[1] : lit[2 * k + 1];
      out[j] = {block_bits(l[2 * j], m[2 * j], d[2 * j], ll, b.lits[2 * j]),
                block_bits(l[2 * j + 1], m[2 * j + 1], d[2 * j + 1], lr, b.lits[2 * j + 1])};
    }
    if (b.nlit > 0) {
      lit_[0] = lit[2 * b.nlit - 2];
      lit_[1] = lit[2 * b.nlit - 1];
    }
  }

 private:
  const uint8_t* in_;
  const vemralzfse_optimal_work* w_;
  int32_t a_, b_;
  vemralzfse_hist_set left_, right_;
  int32_t s_ = 0;
  uint32_t prev_left_ = 0;
  uint64_t left_lits_ = 0, right_lits_ = 0;
  // lit_ holds the literal terms of the current counts, or snapshot takes them along: a step
  // without literals changes neither part's literal counts.
  bool lit_known_ = false;
  double lit_[2] = {0, 0};
};

// The split point of [a, b) among [h, g] with the lowest estimate below `whole`, -1 when none,
// and its parts. Kept out of split_range: the counts of a batch fill some 30 KiB of stack, which
// would otherwise stay in every frame of the recursion.
__attribute__((noinline)) int32_t best_split(const uint8_t* in, const vemralzfse_optimal_work* w,
                                             int32_t a, int32_t b, int32_t h, int32_t g,
                                             double whole, const vemralzfse_hist_set& ha,
                                             const vemralzfse_hist_set& hb,
                                             SplitSweep::Parts* parts_out) {
  double best = whole;
  int32_t split = -1;
  SplitSweep::Parts parts{-1, -1};
  SplitSweep sweep(in, w, a, b, ha, hb);
  // The estimate at each split point measured so far: the narrowing grids and the final scan
  // come back to some points, whose estimate depends on the point alone. Moving the sweep
  // either way gives the same counts as counting afresh.
  constexpr int kMemo = 128;
  int32_t memo_at[kMemo];
  SplitSweep::Parts memo_cost[kMemo];
  int memo_n = 0;
  bool started = false;
  // The estimates of n distinct points (at most kBatch / 2), in the order given: the sweep
  // visits the points not measured yet and their counts are weighed together.
  SplitSweep::Batch batch;
  auto costs_at = [&](const int32_t* pts, int n, SplitSweep::Parts* out) {
    int todo[kBatch / 2];
    batch.n = 0;
    batch.nlit = 0;
    for (int i = 0; i < n; ++i) {
      const int32_t s = pts[i];
      int j = 0;
      while (j < memo_n && memo_at[j] != s) ++j;
      if (j < memo_n) {
        out[i] = memo_cost[j];
        continue;
      }
      // From the sweep's point, forward or back: never more steps than counting afresh.
      if (!started) {
        sweep.start(s);
        started = true;
      }
      while (sweep.pos() > s) sweep.retreat();
      while (sweep.pos() < s) sweep.advance();
      todo[batch.n] = i;
      sweep.snapshot(batch);
    }
    if (batch.n == 0) return;
    SplitSweep::Parts c[kBatch / 2];
    sweep.cost_batch(batch, c);
    for (int j = 0; j < batch.n; ++j) {
      out[todo[j]] = c[j];
      if (memo_n < kMemo) {
        memo_at[memo_n] = pts[todo[j]];
        memo_cost[memo_n++] = c[j];
      }
    }
  };
  if (g - h >= 10) {
    double prev = 1e300;
    for (;;) {
      const int64_t span = g - h;
      int32_t u[10];
      double c[10];
      SplitSweep::Parts cp[10];
      for (int k = 1; k <= 9; ++k) u[k] = int32_t(h + k * span / 10);
      int kbest = 1;
      costs_at(u + 1, 9, cp + 1);
      for (int k = 1; k <= 9; ++k) {
        c[k] = cp[k].sum();
        if (c[k] < c[kbest]) kbest = k;
      }
      const double m = c[kbest];
      if (m < best) {
        best = m;
        split = u[kbest];
        parts = cp[kbest];
      }
      if (m > prev) break;
      int32_t nh, ng;
      if (kbest == 1) {
        nh = h;
        ng = u[2];
      } else if (kbest == 9) {
        nh = u[8];
        ng = g;
      } else {
        nh = u[kbest - 1];
        ng = u[kbest + 1];
      }
      if (nh == h && ng == g) break;
      h = nh;
      g = ng;
      if (g - h < 10) break;
      prev = m;
    }
  }
  int32_t scan[kBatch / 2];
  SplitSweep::Parts scan_cost[kBatch / 2];
  for (int32_t s = h; s <= g; ++s) {
    if ((s - h) % (kBatch / 2) == 0) {
      const int n = int(std::min<int32_t>(g - s + 1, kBatch / 2));
      for (int i = 0; i < n; ++i) scan[i] = s + i;
      costs_at(scan, n, scan_cost);
    }
    const SplitSweep::Parts cs = scan_cost[(s - h) % (kBatch / 2)];
    const double c = cs.sum();
    if (c < best) {
      best = c;
      split = s;
      parts = cs;
    }
  }
  *parts_out = parts;
  return split;
}

// `whole`, when not negative, is the estimate of [a, b) already known.
void split_range(const uint8_t* in, vemralzfse_optimal_work* w, int32_t a, int32_t b,
                 int32_t max_blocks, int32_t* points, int32_t* count, double whole) {
  const int64_t* P = w->prefix_pos;
  const vemralzfse_hist_set ha{w->split_hist_a_l, w->split_hist_a_m, w->split_hist_a_d,
                               w->split_hist_a_lit};
  const vemralzfse_hist_set hb{w->split_hist_b_l, w->split_hist_b_m, w->split_hist_b_d,
                               w->split_hist_b_lit};
  while (*count + 1 < max_blocks) {
    if (b - a < 2 || P[b] - P[a] < 2048) return;
    // The parts of a split are the ranges searched next; their estimates came with the split's.
    if (whole < 0) whole = vemralzfse_range_cost(in, w, a, b, ha);
    // Every block keeps at least 1024 bytes.
    int32_t h = a + 1;
    while (h < b && P[h] - P[a] < 1024) ++h;
    if (h >= b) return;
    int32_t g = b - 1;
    while (g >= h && P[b] - P[g] < 1024) --g;
    if (g < h) return;

    SplitSweep::Parts parts;
    const int32_t split = best_split(in, w, a, b, h, g, whole, ha, hb, &parts);
    if (split < 0) return;
    points[(*count)++] = split;
    split_range(in, w, a, split, max_blocks, points, count, parts.left);
    a = split;
    whole = parts.right;
  }
}

}  // namespace

void vemralzfse_fill_log2_table(vemralzfse_optimal_work* work) {
  // The same 1025 values for every encode: computed once per process.
  static const struct Table {
    double v[1025];
    Table() {
      v[0] = 0;
      for (int f = 1; f <= 1024; ++f) v[f] = std::log2(double(f) / 1024.0);
    }
  } table;
  work->log2_table = table.v;
}

namespace {

// Byte counts in four tables taken in turn, so that runs of one byte value do not chain
// every increment to the one before.
struct LiteralCounts {
  uint32_t t[4][256] = {};

  void add(const uint8_t* p, uint64_t n) {
    uint64_t k = 0;
    for (; k + 4 <= n; k += 4) {
      t[0][p[k]] += 1;
      t[1][p[k + 1]] += 1;
      t[2][p[k + 2]] += 1;
      t[3][p[k + 3]] += 1;
    }
    for (; k < n; ++k) t[0][p[k]] += 1;
  }
  void add_to(uint32_t* h) const {
    for (int b = 0; b < 256; ++b) h[b] += t[0][b] + t[1][b] + t[2][b] + t[3][b];
  }
};

}  // namespace

uint64_t vemralzfse_count_steps(const uint8_t* input, int64_t pos, const uint32_t* l,
                                const uint32_t* m, const uint32_t* d, int32_t first, int32_t last,
                                const vemralzfse_hist_set& h) {
  // The histograms in locals: the compiler cannot tell that the counts stored do not change h.
  uint32_t* const lh = h.l;
  uint32_t* const mh = h.m;
  uint32_t* const dh = h.d;
  // Short literal runs are gathered with one 16-byte copy each and counted together, instead of
  // a loop per run whose end the branch predictor misses. The copy reads up to 15 bytes past a
  // run; the steps before `safe` leave at least 16 bytes of the range behind their literals.
  int32_t safe = last;
  for (uint64_t behind = 0; safe > first && behind < 16;) {
    --safe;
    behind += uint64_t{l[safe]} + m[safe];
  }
  constexpr uint32_t kGather = 2048;
  uint8_t gathered[kGather + 16];
  uint32_t ng = 0;
  LiteralCounts counts;
  uint32_t prev = 0;
  uint64_t literals = 0;
  const uint8_t* p = input + pos;
  for (int32_t i = first; i < last; ++i) {
    uint32_t li = l[i];
    const uint32_t mi = m[i];
    if (li <= 16 && i < safe) {
      std::memcpy(gathered + ng, p, 16);
      ng += li;
      if (ng >= kGather) {
        counts.add(gathered, ng);
        ng = 0;
      }
    } else {
      counts.add(p, li);
    }
    p += li + mi;
    literals += li;
    if (li >= 316) [[unlikely]] {
      lh[19] += (li - 316) / 315 + 1;
      li = (li - 316) % 315 + 1;
    }
    // By table: the comparisons of the cost model's symbol functions are a coin toss to the
    // branch predictor on binaries, whose steps mix short and long runs and matches.
    lh[vemralzfse_l_symbol(li)] += 1;
    if (mi != 0) {
      const uint32_t di = d[i];
      mh[vemralzfse_m_symbol(mi)] += 1;
      dh[di == prev ? 0 : vemralzfse_opt_d_symbol(di)] += 1;
      prev = di;
    }
  }
  counts.add(gathered, ng);
  counts.add_to(h.lit);
  return literals;
}

double vemralzfse_symbol_costs(vemralzfse_optimal_work* work, const uint32_t* l_counts,
                               const uint32_t* m_counts, const uint32_t* d_counts,
                               const uint32_t* lit_counts) {
  const double* t = work->log2_table;
  double estimate = 0;
  const Alphabet* alphabets[4] = {&kL, &kM, &kD, &kLit};
  const uint32_t* counts[4] = {l_counts, m_counts, d_counts, lit_counts};
  int32_t* costs[4] = {work->l_cost, work->m_cost, work->d_cost, work->lit_cost};
  for (int a = 0; a < 4; ++a) {
    const Alphabet& al = *alphabets[a];
    uint16_t f[256];
    vemralzfse_fse_normalize(al.nstates, al.nsymbols, counts[a], f);
    for (uint32_t s = 0; s < al.nsymbols; ++s) {
      const uint32_t fr = f[s] ? f[s] : 1;
      const double lg = t[fr * al.scale];
      const uint32_t x = extra_bits(a, s);
      if (a == 3) {
        costs[a][s] = int32_t(std::floor(0.5 - 256.0 * lg));
      } else {
        costs[a][s] = int32_t(std::floor(256.0 * (double(x) - lg) + 0.5));
      }
      if (counts[a][s] != 0) {
        const float b = float(x) - float(lg);
        estimate += double(counts[a][s]) * double(b);
      }
    }
  }
  return estimate;
}

double vemralzfse_range_cost(const uint8_t* input, const vemralzfse_optimal_work* work,
                             int32_t first, int32_t last, const vemralzfse_hist_set& h) {
  clear(h);
  const uint64_t literals = vemralzfse_count_steps(input, work->prefix_pos[first], work->best_l,
                                                   work->best_m, work->best_d, first, last, h);
  return hist_cost(work->log2_table, h, literals);
}

void vemralzfse_split_blocks(const vemralzfse_state* state, vemralzfse_optimal_work* work,
                             int32_t first, int32_t end, int32_t max_blocks, int32_t* points,
                             int32_t* count) {
  split_range(state->input, work, first, end, max_blocks, points, count, -1);
}
