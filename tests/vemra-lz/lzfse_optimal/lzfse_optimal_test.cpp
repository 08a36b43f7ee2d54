/*
 * Checks the optimal-parsing strategy of the LZFSE encoder stage by stage and then as a whole. A
 * Harness puts a state and a work area in one block; load() fills the candidate lists, parse()
 * leaves its steps in best_l, best_m and best_d, and the tests read those arrays directly. The
 * split tests must build prefix_pos from the kept parse before they call the block splitter. The
 * encode tests go through the public encoder with one shared scratch block and give the output to
 * the platform decoder.
 */
#include "vemra-lz/lzfse/lzfse_optimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/decoders/decoders.h"
#include "vemra-lz/corpus_sample.h"
#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzfse/lzfse_cost.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

vemralzfse_params level(int l) {
  vemralzfse_params p{};
  vemralzfse_params_for_level(l, &p);
  return p;
}

// A state and an optimal work area laid out the way the encoder core does it.
struct Harness {
  // The block is made of uint64_t so that both records start on an 8-byte boundary, and the + 1
  // covers the remainder of the division. state and work point into words, so a copied Harness
  // would still refer to the block of the original.
  explicit Harness(const vemralzfse_params& p)
      : words((VEMRALZFSE_STATE_BYTES + vemralzfse_optimal_work_size(&p)) / 8 + 1) {
    state = reinterpret_cast<vemralzfse_state*>(words.data());
    std::memset(state, 0, sizeof(vemralzfse_state));
    work = vemralzfse_optimal_setup(
        reinterpret_cast<uint8_t*>(words.data()) + VEMRALZFSE_STATE_BYTES, &p);
    // vemralzfse_optimal_encode finds its work area through this pointer and returns -3 when it is
    // null.
    state->optimal_work = work;
  }
  // Keeps a pointer to the input, not a copy, so the vector must outlive the later parse() calls.
  // Loading again replaces the previous input, which lets one Harness serve many inputs.
  void load(const std::vector<uint8_t>& in) {
    state->input = in.data();
    state->input_size = int64_t(in.size());
    vemralzfse_fill_log2_table(work);
    vemralzfse_optimal_find_matches(work, in.data(), int64_t(in.size()));
  }
  // Passes n - 8 as the limit that matches may not cross; for inputs shorter than 8 bytes it is
  // negative. The tests expect 1 as the result, and the steps themselves are left in the work
  // area.
  int32_t parse(int64_t start, int64_t end) {
    const int64_t n = state->input_size;
    return vemralzfse_optimal_parse(state, work, start, end, n - 8, 0, nullptr, nullptr, nullptr,
                                    nullptr);
  }
  std::vector<uint64_t> words;
  vemralzfse_state* state;
  vemralzfse_optimal_work* work;
};

// The kept parse covers [start, end) exactly with valid matches, none in the last 8 bytes.
void expect_valid_parse(const vemralzfse_optimal_work* w, const std::vector<uint8_t>& in,
                        int64_t start, int64_t end, const std::string& what) {
  const int64_t n = int64_t(in.size());
  int64_t pos = start;
  ASSERT_GE(w->best_count, 1) << what;
  for (int32_t i = 0; i < w->best_count; ++i) {
    const uint32_t l = w->best_l[i], m = w->best_m[i], d = w->best_d[i];
    pos += l;
    // A step is l literals followed by a match of m bytes at distance d. m == 0 marks literals
    // without a match, which is accepted for the last step alone.
    if (m == 0) {
      EXPECT_EQ(i, w->best_count - 1) << what << ": literal-only step before the end";
      EXPECT_EQ(d, 0u) << what;
      continue;
    }
    ASSERT_GE(m, 2u) << what;
    ASSERT_GE(d, 1u) << what;
    // pos counts from the start of the input, not of the range, so a match in a sub-range parse
    // may take its source from before start.
    ASSERT_LE(int64_t(d), pos) << what;
    // The match must end inside the range and also before the last 8 bytes of the whole input,
    // whichever comes first.
    ASSERT_LE(pos + m, uint64_t(std::min(end, n - 8))) << what << " step " << i;
    ASSERT_EQ(0, std::memcmp(&in[pos], &in[pos - d], m)) << what << " step " << i;
    pos += m;
  }
  EXPECT_EQ(pos, end) << what;
}

// One scratch block for every encode of the suite (allocating per call is slow under ASan).
std::vector<uint64_t>& shared_scratch(const vemralzfse_params& p) {
  static std::vector<uint64_t> words;
  const uint64_t need = vemralzfse_scratch_size(&p) / 8 + 1;
  if (words.size() < need) words.resize(need);
  return words;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& in, const vemralzfse_params& p) {
  std::vector<uint8_t> out(vemralzfse_encode_bound(in.size(), &p));
  std::vector<uint64_t>& scratch = shared_scratch(p);
  const uint64_t n = vemralzfse_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                       scratch.data(), scratch.size() * 8, &p);
  out.resize(n);
  return out;
}

void expect_round_trip(const std::vector<uint8_t>& in, const vemralzfse_params& p,
                       const std::string& what) {
  const std::vector<uint8_t> enc = encode(in, p);
  ASSERT_FALSE(enc.empty()) << what;
  // The 64 spare bytes let output that is too long show up in the size check below instead of
  // being cut off at the expected size.
  std::vector<uint8_t> back(in.size() + 64);
  auto got = vortle::platform::decode_lzfse(enc, back);
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(*got, in.size()) << what;
  // An empty vector may have a null data pointer, which memcmp must not be given.
  if (!in.empty()) {
    EXPECT_EQ(0, std::memcmp(back.data(), in.data(), in.size())) << what;
  }
}

TEST(LzfseOptimalLayout, WorkSizeMatchesScratchAndFitsRecord) {
  for (int l = 6; l <= 11; ++l) {
    const vemralzfse_params p = level(l);
    EXPECT_GE(vemralzfse_scratch_size(&p),
              VEMRALZFSE_STATE_BYTES + vemralzfse_optimal_work_size(&p))
        << l;
    std::vector<uint64_t> area(vemralzfse_optimal_work_size(&p) / 8 + 1);
    const vemralzfse_optimal_work* w = vemralzfse_optimal_setup(area.data(), &p);
    // The last array ends inside the area.
    const uint8_t* end =
        reinterpret_cast<const uint8_t*>(w->back_l) + 131076 + (w->symbol_scratch ? 30000 : 0);
    // back_l takes 131076 bytes, and 30000 more are counted when symbol_scratch is present, which
    // is the case from one tuning round up, so at levels 10 and 11.
    EXPECT_LE(end,
              reinterpret_cast<const uint8_t*>(area.data()) + vemralzfse_optimal_work_size(&p));
    // A step with a match covers at least 2 bytes, so 65536 bytes give at most 32768 of them; one
    // closing literal step makes 32769.
    EXPECT_EQ(w->seq_capacity, 32769);
    // A search of limited depth cannot fill more slots than it visits: level 6 asks for 8
    // candidates at depth 4 and gets 4.
    EXPECT_EQ(w->candidates, std::min(p.optimal.candidates, p.optimal.depth));
    EXPECT_EQ(w->symbol_scratch != nullptr, p.optimal.tuning_rounds >= 1);
  }
  // The setup adjusts values that the encoder itself would refuse, such as 0 states: 40 candidates
  // at depth 12 become 12, and the state capacity comes out as 4.
  vemralzfse_params odd = level(9);
  odd.optimal.candidates = 40;
  odd.optimal.depth = 12;
  odd.optimal.states = 0;
  std::vector<uint64_t> area(vemralzfse_optimal_work_size(&odd) / 8 + 1);
  const vemralzfse_optimal_work* w = vemralzfse_optimal_setup(area.data(), &odd);
  EXPECT_EQ(w->candidates, 12);
  EXPECT_EQ(w->state_capacity, 4);
}

TEST(LzfseOptimalParse, ShortChunkIsOneLiteralStep) {
  // With n <= 8 the match limit n - 8 is at or below zero, so no position can hold a match. Even
  // the empty input yields one step, with 0 literals.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}}) {
    std::vector<uint8_t> in(n, 0x55);
    Harness h(level(9));
    h.load(in);
    for (size_t p = 0; p < n; ++p) EXPECT_EQ(h.work->cand_count[p], 0);
    ASSERT_EQ(h.parse(0, int64_t(n)), 1);
    ASSERT_EQ(h.work->best_count, 1);
    EXPECT_EQ(h.work->best_l[0], n);
    EXPECT_EQ(h.work->best_m[0], 0u);
  }
}

TEST(LzfseOptimalParse, LastEightBytesAreLiterals) {
  // Zeros everywhere: without the limit a match would run to the end.
  for (size_t n : {size_t{9}, size_t{10}, size_t{11}, size_t{12}, size_t{100}, size_t{4096}}) {
    std::vector<uint8_t> in(n, 0);
    Harness h(level(10));
    h.load(in);
    // A candidate has at least 3 bytes and must end by n - 8, so the last position that can have
    // one is n - 11. The condition keeps n - 10 from wrapping around when n is 9.
    for (size_t p = n >= 10 ? n - 10 : 0; p < n; ++p) EXPECT_EQ(h.work->cand_count[p], 0) << n;
    ASSERT_EQ(h.parse(0, int64_t(n)), 1);
    expect_valid_parse(h.work, in, 0, int64_t(n), "zeros " + std::to_string(n));
    const int32_t last = h.work->best_count - 1;
    EXPECT_EQ(h.work->best_m[last], 0u);
    EXPECT_GE(h.work->best_l[last], 8u);
  }
}

TEST(LzfseOptimalMatchFinder, LongRunContinuesWithoutSearching) {
  std::vector<uint8_t> in(6000, 0x61);
  // The run starts at index 16, so 17 is the first position whose previous byte is equal. The 16
  // different values before it offer no earlier match.
  for (size_t i = 0; i < 16; ++i) in[i] = uint8_t(i);  // distinct head
  Harness h(level(9));
  h.load(in);
  // Position 17 finds the run at distance 1; up to 32 bytes before its end the following
  // positions carry one candidate that continues it, capped at 2359.
  const vemralzfse_optimal_work* w = h.work;
  const int64_t n = int64_t(in.size());
  const int64_t run_end = n - 8;  // the measured best length stops 8 bytes before the end
  ASSERT_GE(w->cand_count[17], 1);
  // Candidates are sorted by rising length, so the last entry is the longest. The low 16 bits of
  // cand_len hold the length and the high 16 bits the D symbol of the distance.
  const uint32_t top = w->cand_len[w->cand_start[17] + w->cand_count[17] - 1];
  EXPECT_EQ(top & 0xFFFF, 2359u);
  EXPECT_EQ(w->cand_dist[w->cand_start[17] + w->cand_count[17] - 1], 1u);
  for (int64_t p = 18; p < run_end - 32; p += 97) {
    ASSERT_EQ(w->cand_count[p], 1) << p;
    // With 6000 bytes run_end is 5992, so the cap of 2359 applies up to position 3633. Beyond it
    // the length shrinks with the position: at 3704 it is 5992 - 3704 = 2288.
    EXPECT_EQ(w->cand_len[w->cand_start[p]] & 0xFFFF,
              uint32_t(std::min<int64_t>(run_end - p, 2359)))
        << p;
    EXPECT_EQ(w->cand_dist[w->cand_start[p]], 1u);
    EXPECT_EQ(w->cand_len[w->cand_start[p]] >> 16, vemralzfse_opt_d_symbol(1));
  }
  ASSERT_EQ(h.parse(0, n), 1);
  expect_valid_parse(w, in, 0, n, "run");
}

TEST(LzfseOptimalMatchFinder, CandidatesAreIncreasingAndReal) {
  auto inputs = corpus_sample::adversarial();
  for (const auto& [name, in] : inputs) {
    Harness h(level(8));
    h.load(in);
    const vemralzfse_optimal_work* w = h.work;
    // The lists lie one after the other, none longer than the candidates kept.
    ASSERT_EQ(w->cand_start[0], 0u) << name;
    for (size_t p = 0; p < in.size(); ++p) {
      ASSERT_LE(w->cand_count[p], w->candidates) << name << " " << p;
      // cand_start is the running sum of cand_count and has one entry past the last position, so
      // the list of p spans cand_start[p] to cand_start[p + 1].
      ASSERT_EQ(w->cand_start[p + 1], w->cand_start[p] + w->cand_count[p]) << name << " " << p;
      uint32_t prev = 0;
      for (int i = 0; i < w->cand_count[p]; ++i) {
        const uint32_t len = w->cand_len[w->cand_start[p] + i] & 0xFFFF;
        const uint32_t d = w->cand_dist[w->cand_start[p] + i];
        // Strictly rising lengths mean that no length is stored twice for a position.
        ASSERT_GT(len, prev) << name << " " << p;
        ASSERT_GE(len, 3u);
        ASSERT_LE(p + len, in.size() - 8);
        ASSERT_EQ(0, std::memcmp(&in[p], &in[p - d], len)) << name << " " << p;
        ASSERT_EQ(w->cand_len[w->cand_start[p] + i] >> 16, vemralzfse_opt_d_symbol(d));
        prev = len;
      }
    }
  }
}

TEST(LzfseOptimalParse, ParsesAreValidOnAdversarialAndCorpus) {
  auto inputs = corpus_sample::adversarial();
  for (auto& c : corpus_sample::chunks(2)) inputs.push_back({"corpus", c});
  // Both work areas are reused for all inputs, so a load() that left old candidates behind would
  // show up as an invalid parse.
  Harness light(level(6)), heavy(level(11));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, in] = inputs[i];
    // Every input at the lightest level, every fourth also at the heaviest (sanitizer time).
    for (Harness* h : {&light, &heavy}) {
      if (h == &heavy && i % 4 != 0) continue;
      h->load(in);
      const int64_t n = int64_t(in.size());
      ASSERT_EQ(h->parse(0, n), 1) << name;
      expect_valid_parse(h->work, in, 0, n, name);
      // A sub-range parse stays inside its range.
      if (n > 3000 && i % 2 == 0) {
        ASSERT_EQ(h->parse(1000, n / 2), 1);
        expect_valid_parse(h->work, in, 1000, n / 2, name + " range");
      }
    }
  }
}

TEST(LzfseOptimalCost, CountingSplitsLongRunsAndRepeats) {
  std::vector<uint8_t> in(4000, 1);
  uint32_t l[20] = {}, m[20] = {}, d[64] = {}, lit[256] = {};
  const vemralzfse_hist_set h{l, m, d, lit};
  // 315 is one run; 316 is 315 + 1; 700 is 315 + 315 + 70.
  const uint32_t L[] = {315, 316, 700, 0, 2};
  const uint32_t M[] = {10, 10, 10, 20, 0};
  const uint32_t D[] = {5, 5, 6, 6, 0};
  // Symbol 19 covers runs of 60 to 315 literals, so a longer run is cut into pieces of 315 and a
  // rest. The rest of 70 from the run of 700 lands in symbol 19 again, while the rest of 1 from
  // 316 lands in symbol 1.
  const uint64_t lits = vemralzfse_count_steps(in.data(), 0, L, M, D, 0, 5, h);
  EXPECT_EQ(lits, 315u + 316 + 700 + 2);
  EXPECT_EQ(l[19], 1u + 1 + 2 + 1);  // 315; 316's 315; 700's two 315s and its rest of 70
  EXPECT_EQ(l[1], 1u);               // 316's rest
  EXPECT_EQ(l[0], 1u);
  EXPECT_EQ(l[2], 1u);  // the final literal-only step
  EXPECT_EQ(m[10], 3u);
  EXPECT_EQ(d[vemralzfse_opt_d_symbol(5)], 1u);
  EXPECT_EQ(d[vemralzfse_opt_d_symbol(6)], 1u);
  // A distance equal to the previous one is counted as symbol 0. The closing literal step also has
  // distance 0 but adds nothing here: the two repeats already make up the count.
  EXPECT_EQ(d[0], 2u);  // the second 5 and the second 6 are repeats
  // Every input byte is 1, so all literals fall on one value: 315 + 316 + 700 + 0 + 2 = 1333.
  EXPECT_EQ(lit[1], 1333u);
}

TEST(LzfseOptimalCost, UnseenSymbolsStillCost) {
  Harness h(level(9));
  vemralzfse_fill_log2_table(h.work);
  uint32_t l[20] = {}, m[20] = {}, d[64] = {}, lit[256] = {};
  l[3] = 10;
  m[5] = 10;
  d[7] = 10;
  lit['a'] = 30;
  lit['b'] = 10;
  const double e = vemralzfse_symbol_costs(h.work, l, m, d, lit);
  // Costs are in 1/256 bit. An unseen symbol is charged as if it held one state of its table: 10
  // bits for literals (1024 states), 6 for L (64) and 8 for D (256), plus any extra bits, such as
  // 8 for L symbol 19 and 15 for D symbol 63. Without this charge the parser would take unseen
  // symbols as free.
  EXPECT_EQ(h.work->lit_cost['z'], 2560);
  EXPECT_EQ(h.work->l_cost[4], 1536);
  EXPECT_EQ(h.work->l_cost[19], 1536 + 8 * 256);
  EXPECT_EQ(h.work->d_cost[63], 2048 + 15 * 256);
  EXPECT_GT(h.work->lit_cost['b'], h.work->lit_cost['a']);
  // L, M and D sit on one symbol each: only the extra bits of D symbol 7 (1 bit) and a
  // little for the unseen symbols' share are paid; the literals cost about 0.8 bits each.
  EXPECT_GT(e, 10.0);
  // The estimate is in whole bits: 10 extra bits for the ten distances and about 0.81 * 40 = 32.5
  // for the literals, or roughly 42.5. The upper limit of 68 leaves room for rounding and the
  // unseen symbols.
  EXPECT_LT(e, 10.0 + 40 * 1.2 + 10);
}

// Reference split search over freshly counted ranges, to check the incremental sweep.
void reference_split(const std::vector<uint8_t>& in, const vemralzfse_optimal_work* w, int32_t a,
                     int32_t b, int32_t max_blocks, std::vector<int32_t>& pts) {
  // Two histogram sets of 360 counters each: 20 for L, 20 for M, 64 for D and 256 for literals,
  // which gives the offsets 0, 20, 40 and 104. One set serves each side of a trial split.
  std::vector<uint32_t> hs(720);
  const vemralzfse_hist_set h1{hs.data(), hs.data() + 20, hs.data() + 40, hs.data() + 104};
  const vemralzfse_hist_set h2{hs.data() + 360, hs.data() + 380, hs.data() + 400, hs.data() + 464};
  const int64_t* P = w->prefix_pos;
  auto cost = [&](int32_t x, int32_t y, const vemralzfse_hist_set& hh) {
    return vemralzfse_range_cost(in.data(), w, x, y, hh);
  };
  while (int32_t(pts.size()) + 1 < max_blocks) {
    // Both sides of a split need at least 1024 bytes, so a range below 2048 cannot be divided. The
    // two scans below turn that rule into the first and last allowed step, hh and g.
    if (b - a < 2 || P[b] - P[a] < 2048) return;
    const double whole = cost(a, b, h1);
    int32_t hh = a + 1;
    while (hh < b && P[hh] - P[a] < 1024) ++hh;
    if (hh >= b) return;
    int32_t g = b - 1;
    while (g >= hh && P[b] - P[g] < 1024) --g;
    if (g < hh) return;
    // Starting from the cost of the undivided range means that a split is taken only if it is
    // strictly cheaper.
    double best = whole;
    int32_t split = -1;
    if (g - hh >= 10) {
      double prev = 1e300;
      for (;;) {
        const int64_t span = g - hh;
        int32_t u[10];
        double c[10];
        int kb = 1;
        // Tries nine evenly spaced points and then narrows to the neighbours of the best one. With
        // hh = 10 and g = 110 the points are 20, 30 up to 100; if 50 wins, the next round covers
        // 40 to 60.
        for (int k = 1; k <= 9; ++k) {
          u[k] = int32_t(hh + k * span / 10);
          c[k] = cost(a, u[k], h1) + cost(u[k], b, h2);
          if (c[k] < c[kb]) kb = k;
        }
        if (c[kb] < best) {
          best = c[kb];
          split = u[kb];
        }
        // Stops when a round's best is worse than that of the round before. prev starts at 1e300
        // so that the first round cannot end this way.
        if (c[kb] > prev) break;
        const int32_t nh = kb == 1 ? hh : u[kb - 1];
        const int32_t ng = kb == 9 ? g : u[kb + 1];
        if (nh == hh && ng == g) break;
        hh = nh;
        g = ng;
        if (g - hh < 10) break;
        prev = c[kb];
      }
    }
    // Tries every step left in the range, which can still be wide if the sweep stopped early. On
    // equal cost the split found first stays.
    for (int32_t s = hh; s <= g; ++s) {
      const double c = cost(a, s, h1) + cost(s, b, h2);
      if (c < best) {
        best = c;
        split = s;
      }
    }
    if (split < 0) return;
    pts.push_back(split);
    // The left part is handled by recursion and the right part by the next turn of the loop, and
    // both add to the same pts. The block limit thus counts splits on either side, and the left
    // part gets first use of it.
    reference_split(in, w, a, split, max_blocks, pts);
    a = split;
  }
}

TEST(LzfseOptimalSplit, MatchesReferenceSearchAndKeepsBlocksLarge) {
  // Halves of different character: the estimate gains from separate tables.
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint8_t> two(65536);
  uint64_t x = 12345;
  for (size_t i = 0; i < two.size(); ++i) {
    // The bytes are taken from the high bits of this generator, because the low bits of a
    // power-of-two congruential generator repeat after short periods.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    two[i] = i < 30000 ? uint8_t("etaoin "[(x >> 33) % 7]) : uint8_t(0x80 + ((x >> 40) & 0x3F));
  }
  inputs.push_back(two);
  for (auto& c : corpus_sample::chunks(3)) inputs.push_back(c);
  bool any_split = false;
  for (const auto& in : inputs) {
    for (int32_t max_blocks : {2, 8}) {
      Harness h(level(9));
      h.load(in);
      ASSERT_EQ(h.parse(0, int64_t(in.size())), 1);
      vemralzfse_optimal_work* w = h.work;
      // prefix_pos[i] is the input position where step i starts, and the entry after the last step
      // is the end of the parse. Both the splitter and the reference read their block sizes from
      // it.
      w->prefix_pos[0] = 0;
      for (int32_t i = 0; i < w->best_count; ++i) {
        w->prefix_pos[i + 1] = w->prefix_pos[i] + w->best_l[i] + w->best_m[i];
      }
      int32_t count = 0;
      std::vector<int32_t> pts(64, -1);
      vemralzfse_split_blocks(h.state, w, 0, w->best_count, max_blocks, pts.data(), &count);
      pts.resize(count);
      std::vector<int32_t> ref;
      reference_split(in, w, 0, w->best_count, max_blocks, ref);
      // Compared before sorting, so the splitter must find the points in the same order as the
      // reference, not just the same set.
      EXPECT_EQ(pts, ref);
      EXPECT_LE(count, max_blocks - 1);
      std::sort(pts.begin(), pts.end());
      int64_t prev = 0;
      for (int32_t s : pts) {
        EXPECT_GE(w->prefix_pos[s] - prev, 1024);
        prev = w->prefix_pos[s];
      }
      // The loop checks the blocks that end at a split; the last block ends at the end of the
      // input and is checked here. Without a split there is no minimum size to keep.
      if (count > 0) {
        EXPECT_GE(int64_t(in.size()) - prev, 1024);
      }
      any_split |= count > 0;
    }
  }
  // Makes sure that the comparison above did not pass with empty lists throughout.
  EXPECT_TRUE(any_split);
}

TEST(LzfseOptimalSplit, SmallOrSingleStepParsesAreNotSplit) {
  // 2047 bytes are parsed, one short of the 2048 that two blocks of 1024 need. The 8 bytes added
  // to the input put the match limit exactly at the end of the parsed range.
  std::vector<uint8_t> in(2047 + 8);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i < 1000 ? i % 3 : (i * 97) % 251);
  Harness h(level(9));
  h.load(in);
  ASSERT_EQ(h.parse(0, 2047), 1);
  vemralzfse_optimal_work* w = h.work;
  w->prefix_pos[0] = 0;
  for (int32_t i = 0; i < w->best_count; ++i) {
    w->prefix_pos[i + 1] = w->prefix_pos[i] + w->best_l[i] + w->best_m[i];
  }
  int32_t count = 0;
  int32_t pts[8];
  vemralzfse_split_blocks(h.state, w, 0, w->best_count, 8, pts, &count);
  EXPECT_EQ(count, 0);
}

TEST(LzfseOptimalEncode, NoWorkRecordFails) {
  vemralzfse_params p = level(9);
  Harness h(p);
  std::vector<uint8_t> in(100, 3);
  h.state->input = in.data();
  h.state->input_size = 100;
  // Input and size are valid, so the missing work record is what causes the failure.
  h.state->optimal_work = nullptr;
  EXPECT_EQ(vemralzfse_optimal_encode(h.state), -3);
}

TEST(LzfseOptimalEncode, RoundTripsAdversarialAtEveryLevel) {
  const auto inputs = corpus_sample::adversarial();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, in] = inputs[i];
    for (int l = 6; l <= 11; ++l) {
      // Small inputs at every level, large ones at one level each (rotating), so the suite
      // stays fast under the sanitizers.
      if (in.size() > 4096 && l != 6 + int(i % 6)) continue;
      expect_round_trip(in, level(l), name + " level " + std::to_string(l));
    }
  }
}

TEST(LzfseOptimalEncode, RoundTripsCorpusChunks) {
  const auto chunks = corpus_sample::chunks(6);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  int l = 6;
  for (const auto& in : chunks) {
    expect_round_trip(in, level(l), "corpus level " + std::to_string(l));
    // Goes back to 6 after 11, so six chunks cover each optimal level once.
    l = l == 11 ? 6 : l + 1;
  }
}

TEST(LzfseOptimalEncode, UnusualParameterSetsRoundTrip) {
  // Many blocks (the per-block parses then start from their own greedy statistics),
  // one block, one pass, one state, a single candidate.
  const auto chunks = corpus_sample::chunks(2);
  // The fallback takes the list entry by its index, so this test depends on the order of
  // corpus_sample::adversarial(), as does the small-output test below.
  std::vector<uint8_t> in = chunks.empty() ? corpus_sample::adversarial()[11].second : chunks[0];
  vemralzfse_params many = level(10);
  many.optimal.max_blocks = 64;
  vemralzfse_params one = level(11);
  one.optimal.max_blocks = 1;
  vemralzfse_params lean = level(9);
  lean.optimal.passes = 1;
  lean.optimal.states = 1;
  lean.optimal.candidates = 1;
  lean.optimal.depth = 1;
  for (const auto& p : {many, one, lean}) expect_round_trip(in, p, "params");
}

}  // namespace

namespace {

int count_blocks(const std::vector<uint8_t>& enc) {
  int blocks = 0;
  // Looks for the compressed block magic at every byte offset, not just at block starts, so four
  // equal bytes inside a payload would be counted too. Writing the condition as i + 4 <= size
  // avoids a wrap for outputs shorter than 4 bytes.
  for (size_t i = 0; i + 4 <= enc.size(); ++i) blocks += std::memcmp(&enc[i], "bvx2", 4) == 0;
  return blocks;
}

TEST(LzfseOptimalEncode, SplitsWhereTheStatisticsChange) {
  // Sixteen 4 KiB segments, each drawing its bytes from its own 16 values: separate tables
  // pay off at every segment boundary.
  std::vector<uint8_t> in(65536);
  uint64_t x = 1;
  for (size_t i = 0; i < in.size(); ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Segment s uses the values 16 * s to 16 * s + 15, so no two segments share a byte value.
    // Index 5000 lies in segment 1 and gets a value from 16 to 31.
    in[i] = uint8_t(16 * (i / 4096) + ((x >> 40) % 16));
  }
  // eight keeps level 10 as it is, whose block limit is 8, so the count of exactly 8 below shows
  // that the limit was reached.
  vemralzfse_params one = level(10), eight = level(10), many = level(10);
  one.optimal.max_blocks = 1;
  many.optimal.max_blocks = 64;  // 8 or more split points: each block parse starts greedy
  const auto e1 = encode(in, one), e8 = encode(in, eight), e64 = encode(in, many);
  EXPECT_EQ(count_blocks(e8), 8);
  EXPECT_GE(count_blocks(e64), 16);
  EXPECT_LT(e8.size(), e1.size());
  EXPECT_LT(e64.size(), e8.size());
  for (const auto& p : {one, eight, many}) expect_round_trip(in, p, "segments");
}

}  // namespace

namespace {

TEST(LzfseOptimalEncode, RandomParameterSetsRoundTrip) {
  // Odd corners of the accepted ranges: one state, twenty states, depth 1, long passes,
  // heavy penalties, small hash tables.
  const auto adv = corpus_sample::adversarial();
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto& [name, in] : adv) {
    if (name == "words" || name == "mixed" || name == "sparse") {
      inputs.emplace_back(in.begin(), in.begin() + std::min<size_t>(in.size(), 6000));
    }
  }
  uint64_t x = 7;
  // Both ends are included. All rounds draw from the one sequence in x, so adding or removing a
  // call changes each parameter drawn after it.
  auto pick = [&](int lo, int hi) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return lo + int((x >> 33) % uint64_t(hi - lo + 1));
  };
  for (int round = 0; round < 12; ++round) {
    // All nine parameters are overwritten below, so level 6 contributes just the strategy.
    vemralzfse_params p = level(6);
    p.optimal.depth = pick(0, 1) ? pick(1, 8) : pick(1, 300);
    p.optimal.passes = pick(1, 5);
    p.optimal.reparse = pick(0, 1);
    p.optimal.max_blocks = pick(1, 12);
    p.optimal.hash_bits = pick(10, 20);
    p.optimal.candidates = pick(1, 16);
    p.optimal.match_penalty = pick(0, 1) ? 0 : pick(0, 4096);
    p.optimal.states = pick(0, 1) ? pick(1, 3) : pick(1, 20);
    p.optimal.tuning_rounds = pick(0, 2);
    for (const auto& in : inputs) expect_round_trip(in, p, "round " + std::to_string(round));
  }
}

}  // namespace

namespace {

TEST(LzfseOptimalEncode, SmallOutputsFailCleanlyOrDecode) {
  // The strategy reports a full output; the encoder then falls back or fails, never writes
  // beyond the capacity, and whatever it answers decodes.
  const auto inputs = corpus_sample::adversarial();
  const std::vector<uint8_t>& in = inputs[11].second;  // words
  const vemralzfse_params p = level(10);
  const std::vector<uint8_t> full = encode(in, p);
  ASSERT_FALSE(full.empty());
  std::vector<uint64_t>& scratch = shared_scratch(p);
  // The first capacity is one byte short of what the full encode needs, so that result can no
  // longer fit; the others leave less and less room.
  for (size_t cap : {full.size() - 1, full.size() / 2, size_t{800}, size_t{100}}) {
    // The 64 marker bytes past the capacity reveal a write beyond it, while the encoder is told
    // about cap bytes only.
    std::vector<uint8_t> out(cap + 64, 0xA5);
    const uint64_t n = vemralzfse_encode_buffer_advanced(out.data(), cap, in.data(), in.size(),
                                                         scratch.data(), scratch.size() * 8, &p);
    for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << cap;
    // 0 means that nothing fitted, which is an accepted answer; any other result must decode to
    // the whole input.
    if (n == 0) continue;
    std::vector<uint8_t> back(in.size());
    auto got = vortle::platform::decode_lzfse(std::span(out.data(), n), back);
    ASSERT_TRUE(got.has_value()) << cap;
    EXPECT_EQ(back, in) << cap;
  }
}

}  // namespace

namespace {

TEST(LzfseOptimalCost, InlineSymbolsMatchTheBlockWriter) {
  // The loops cover each value up to the largest one that the format can code for L, M and D. The
  // parser prices its steps with the inline versions, so a difference would make it choose by the
  // cost of a symbol other than the one written.
  for (uint32_t l = 0; l <= 315; ++l) ASSERT_EQ(vemralzfse_opt_l_symbol(l), vemralzfse_l_symbol(l));
  for (uint32_t m = 0; m <= 2359; ++m)
    ASSERT_EQ(vemralzfse_opt_m_symbol(m), vemralzfse_m_symbol(m));
  for (uint32_t d = 0; d <= 262139; ++d)
    ASSERT_EQ(vemralzfse_opt_d_symbol(d), vemralzfse_d_symbol(d));
}

}  // namespace
