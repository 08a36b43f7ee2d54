// Behaviour of the fast, append and beam strategies and the collect kernels: random parameter
// records across the accepted ranges, the fast strategy's keep rule, the append passes, the
// beam's selection order and the candidate lists a collect parse leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search_support.h"
#include "vemra-lz/libzbitmap/zbm_beam.h"
#include "vemra-lz/libzbitmap/zbm_state.h"

namespace {

using namespace zbm_test;

vemralzbitmap_params random_params(std::mt19937& rng, std::int32_t strategy) {
  vemralzbitmap_params p{};
  p.strategy = strategy;
  if (strategy == ZBM_STRATEGY_FAST) {
    p.hash_bits = 10 + static_cast<std::int32_t>(rng() % 7);
    p.ways = 1 << (rng() % 4);
    p.history_depth = static_cast<std::int32_t>(rng() % 3);
    p.keep_literals = static_cast<std::int32_t>(rng() % 8);
    p.skip_shift = static_cast<std::int32_t>(rng() % 12);
    return p;
  }
  p.ways = 1 << (rng() % 5);
  // The main table holds 2^18 entries: hash_bits + log2(ways) <= 18.
  const std::int32_t way_bits = __builtin_ctz(static_cast<std::uint32_t>(p.ways));
  const std::int32_t top = std::min(16, 18 - way_bits);
  p.hash_bits = 8 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(top - 8 + 1));
  p.history_depth = static_cast<std::int32_t>(rng() % 9);
  p.keep_literals = static_cast<std::int32_t>(rng() % 9);
  p.near_span = 16 * static_cast<std::int32_t>(rng() % 17);
  p.wide_kernels = 1;
  const std::int32_t pick = static_cast<std::int32_t>(rng() % 4);
  p.candidates = pick == 0 ? 1 : (pick == 1 ? 255 : 1 + static_cast<std::int32_t>(rng() % 40));
  if (strategy == ZBM_STRATEGY_APPEND) {
    p.passes = 1 + static_cast<std::int32_t>(rng() % 4);
  } else {
    p.beam_width = 1 << (rng() % 7);
  }
  return p;
}

std::string describe(const vemralzbitmap_params& p) {
  return "strategy " + std::to_string(p.strategy) + " hash_bits " + std::to_string(p.hash_bits) +
         " ways " + std::to_string(p.ways) + " history " + std::to_string(p.history_depth) +
         " keep " + std::to_string(p.keep_literals) + " field5 " + std::to_string(p.near_span) +
         " candidates " + std::to_string(p.candidates) + " field8 " + std::to_string(p.passes);
}

class LzbitmapRandomRecords : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(LzbitmapRandomRecords, RoundTrip) {
  const std::int32_t strategy = GetParam();
  std::mt19937 rng(77 + static_cast<std::uint32_t>(strategy));
  Encoder enc;
  const std::vector<std::vector<std::uint8_t>> inputs = {
      mixed_bytes(40000, 1), mixed_bytes(3001, 2), periodic(9000, 300, 3),
      std::vector<std::uint8_t>(5000, 0)};
  {
    for (int k = 0; k < 12; ++k) {
      const auto p = random_params(rng, strategy);
      ASSERT_EQ(vemralzbitmap_validate_params(&p), 0) << describe(p);
      for (const auto& in : inputs) {
        const auto stream = round_trip(enc, in, p, describe(p));
        if (HasFailure()) return;
        // Structured inputs always compress.
        EXPECT_LT(stream.size(), in.size()) << describe(p);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, LzbitmapRandomRecords,
                         ::testing::Values(ZBM_STRATEGY_FAST, ZBM_STRATEGY_APPEND,
                                           ZBM_STRATEGY_BEAM));

// Every row within keep_literals of the bytes 8 earlier: the fast strategy never searches, so
// the stream has period 8 throughout and no period bytes.
TEST(LzbitmapSearchStrategies, FastKeepsPeriodEightWhenRowsDifferLittle) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> in = random_bytes(8, 9);
  while (in.size() < 30000) {
    const std::size_t at = in.size();
    for (int j = 0; j < 8; ++j) in.push_back(in[at - 8 + j]);
    for (std::uint32_t m = rng() % 5; m > 0; --m) in[at + rng() % 8] ^= 0x5A;  // at most 4 bytes
  }
  Encoder enc;
  const auto stream = round_trip(enc, in, level_params(-5), "keep rows");
  ASSERT_FALSE(stream.empty());
  for (const Block& b : read_blocks(stream)) {
    ASSERT_FALSE(b.stored);
    EXPECT_EQ(b.period_bytes, 0u);
    for (const Row& r : b.rows) {
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.period, 8u);
    }
  }
}

// A period switch of the fast strategy must save more than its own period bytes: on every row
// that takes a new period, literals + period bytes are below the literals of keeping the period
// in force (a tie keeps it).
TEST(LzbitmapSearchStrategies, FastSwitchesOnlyToCheaperPeriods) {
  std::vector<std::vector<std::uint8_t>> inputs = {mixed_bytes(65536, 61), mixed_bytes(30000, 62),
                                                   periodic(20000, 300, 63)};
  for (auto& c : corpus_chunks(4, 64)) inputs.push_back(std::move(c));
  std::vector<vemralzbitmap_params> records = {level_params(-5), level_params(-4),
                                               level_params(-3)};
  records.push_back(level_params(-3));
  records.back().skip_shift = 0;
  records.back().keep_literals = 0;
  Encoder enc;
  std::uint32_t switches = 0;
  for (const auto& p : records) {
    for (const auto& in : inputs) {
      const auto stream = round_trip(enc, in, p, describe(p));
      if (HasFailure()) return;
      std::size_t start = 0;
      for (const Block& b : read_blocks(stream)) {
        std::uint32_t prev = 8;
        for (std::size_t r = 0; r < b.rows.size(); ++r) {
          const Row& row = b.rows[r];
          const std::size_t at = start + 8 * r;
          if (row.n != 0 && at + 8 <= in.size()) {
            ++switches;
            const auto literals = [&](std::uint32_t d) {
              std::uint32_t c = 0;
              for (std::size_t j = 0; j < 8; ++j) c += at + j < d || in[at + j] != in[at + j - d];
              return c;
            };
            ASSERT_EQ(literals(row.period),
                      static_cast<std::uint32_t>(__builtin_popcount(row.bitmap)));
            EXPECT_LT(literals(row.period) + row.n, literals(prev))
                << "row " << r << " period " << prev << " -> " << row.period;
          }
          prev = row.period;
        }
        start += b.raw;
      }
    }
  }
  EXPECT_GT(switches, 1000u);
}

TEST(LzbitmapSearchStrategies, MoreAppendPassesNeverGrowABlock) {
  Encoder enc;
  const auto chunks = corpus_chunks(4, 99);
  std::vector<std::vector<std::uint8_t>> inputs = {mixed_bytes(65536, 31), mixed_bytes(20000, 32)};
  for (const auto& c : chunks) inputs.push_back(c);
  for (const auto& in : inputs) {
    vemralzbitmap_params one = level_params(7);
    one.passes = 1;
    vemralzbitmap_params three = level_params(7);
    three.passes = 3;
    const auto a = read_blocks(round_trip(enc, in, one, "one pass"));
    const auto b = read_blocks(round_trip(enc, in, three, "three passes"));
    if (HasFailure()) return;
    ASSERT_EQ(a.size(), b.size());
    // Each pass is sized exactly and the smallest kept, so block sizes only fall (stored
    // blocks count as raw + 6).
    const auto sizes = [&](const std::vector<std::uint8_t>& s) {
      std::vector<std::uint32_t> v;
      for (std::size_t at = 4; at + 6 <= s.size();) {
        const std::uint32_t size = u24(s.data() + at);
        v.push_back(size);
        at += size;
      }
      return v;
    };
    const auto sa = sizes(enc.encode(in, one));
    const auto sb = sizes(enc.encode(in, three));
    ASSERT_EQ(sa.size(), sb.size());
    for (std::size_t k = 0; k < sa.size(); ++k) EXPECT_LE(sb[k], sa[k]) << "block " << k;
  }
}

// The bounded insertion (widths up to 16) and the key selection (wider beams) keep the same
// order: lower cost, longer run, smaller period, earlier creation.
TEST(LzbitmapSearchStrategies, BeamSelectionOrder) {
  std::mt19937 rng(3);
  std::vector<zbm_trial> trials;
  for (std::uint32_t k = 0; k < 300; ++k) {
    zbm_trial t{};
    t.cost = rng() % 20;
    t.period = static_cast<std::uint16_t>(8 + rng() % 4);
    t.code = static_cast<std::uint16_t>(rng() % 15);
    t.run = static_cast<std::uint16_t>(rng() % 4);
    t.parent = static_cast<std::uint8_t>(k);  // creation order, to check the final tie-break
    trials.push_back(t);
  }
  const auto before = [](const zbm_trial& a, const zbm_trial& b) {
    if (a.cost != b.cost) return a.cost < b.cost;
    if (a.run != b.run) return a.run > b.run;
    if (a.period != b.period) return a.period < b.period;
    return a.parent < b.parent;
  };
  for (std::uint32_t count : {1u, 5u, 16u, 40u, 255u}) {
    std::vector<zbm_trial> sorted(trials.begin(), trials.begin() + count);
    std::stable_sort(sorted.begin(), sorted.end(), before);
    for (std::uint32_t width : {1u, 4u, 16u, 32u, 64u}) {
      zbm_trial out[64];
      const std::uint32_t kept = zbm_beam_select(trials.data(), count, width, out);
      ASSERT_EQ(kept, std::min(count, width));
      for (std::uint32_t k = 0; k < kept; ++k) {
        EXPECT_EQ(out[k].parent, sorted[k].parent) << "count " << count << " width " << width;
      }
    }
  }
}

// The candidate lists left in the scratch area by the last block's collect parse: every row
// after the stream's fixed row has one to `candidates` distinct periods, each reachable.
TEST(LzbitmapSearchStrategies, CollectParseLeavesValidCandidateLists) {
  const auto in = mixed_bytes(32768, 41);
  struct Case {
    int level;
    std::int32_t candidates;
  };
  for (const Case c : {Case{7, 1}, Case{8, 4}, Case{7, 33}, Case{8, 255}, Case{12, 32}}) {
    {
      const std::int32_t candidates = c.candidates;
      vemralzbitmap_params p = level_params(c.level);
      p.candidates = candidates;
      Encoder enc;
      round_trip(enc, in, p, "candidates " + std::to_string(candidates));
      const auto* s = reinterpret_cast<const zbm_state*>(enc.words.data());
      ASSERT_EQ(s->candidate_limit, candidates);
      EXPECT_EQ(s->candidate_counts[0], 0u);  // the fixed first row is never listed
      std::uint32_t longer = 0;
      for (std::uint32_t r = 1; r < 4096; ++r) {
        const std::uint32_t count = s->candidate_counts[r];
        ASSERT_GE(count, 1u) << "row " << r;
        ASSERT_LE(count, static_cast<std::uint32_t>(candidates));
        longer += count > 1 ? 1 : 0;
        const std::uint16_t* list = s->candidate_periods + r * candidates;
        for (std::uint32_t k = 0; k < count; ++k) {
          EXPECT_GE(list[k], 8u);
          EXPECT_LE(list[k], 8 * r);
          for (std::uint32_t m = 0; m < k; ++m) EXPECT_NE(list[m], list[k]) << "row " << r;
        }
      }
      if (candidates > 1) {
        EXPECT_GT(longer, 1000u);
      }
    }
  }
}

// Inputs long enough for the fast strategy's 8-bit generations to wrap and for stream
// positions to pass 2^24, where stale table entries would alias.
TEST(LzbitmapSearchStrategies, FastAcrossGenerationWrapAndPositionAliasing) {
  std::vector<std::uint8_t> in = mixed_bytes(1 << 20, 51);
  const std::size_t unit = in.size();
  in.resize((1u << 24) + 3 * 32768 + 100);
  for (std::size_t k = unit; k < in.size(); ++k)
    in[k] = in[k % unit] ^ static_cast<std::uint8_t>(k >> 20);
  Encoder enc;
  round_trip(enc, in, level_params(-4), "long input");
}

}  // namespace

namespace {

// Each strategy writes only inside the block it is given (at most its stored size): with an
// output buffer of exactly the smallest capacity the block driver accepts (room for every block
// stored, at its place; the sanitizers watch the buffer's end) the stream is the same, and with
// one byte less the encode fails.
TEST(LzbitmapSearchStrategies, SmallestOutputCapacity) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      mixed_bytes(65536, 71), random_bytes(40000, 72), periodic(33000, 256, 73),
      std::vector<std::uint8_t>(100, 0)};
  Encoder enc;
  for (int level : {-5, -4, -3, 7, 8}) {
    const auto p = level_params(level);
    for (const auto& in : inputs) {
      const auto stream = enc.encode(in, p);
      ASSERT_FALSE(stream.empty());
      std::size_t need = 0;
      for (std::size_t at = 4; at + 6 <= stream.size();) {
        need = std::max<std::size_t>(need, at + u24(stream.data() + at + 3) + 6);
        at += u24(stream.data() + at);
      }
      std::vector<std::uint8_t> exact(need);
      std::vector<std::uint8_t> less(need - 1);
      const std::uint64_t n = vemralzbitmap_encode_buffer_advanced(
          exact.data(), exact.size(), in.data(), in.size(), nullptr, 0, &p);
      ASSERT_EQ(n, stream.size()) << "level " << level;
      exact.resize(n);
      EXPECT_EQ(exact, stream) << "level " << level;
      EXPECT_EQ(vemralzbitmap_encode_buffer_advanced(less.data(), less.size(), in.data(), in.size(),
                                                     nullptr, 0, &p),
                0u)
          << "level " << level;
    }
  }
}

}  // namespace
