// Block writer, FSE helpers and strategy invariants, through the internal interface.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <set>
#include <vector>

#include "lzfse_test_util.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

using namespace lzfse_test;

namespace {

// A state over `input` writing into an output of `capacity` bytes.
struct Writer {
  Bytes input;
  Bytes out;
  std::unique_ptr<vemralzfse_state> s = std::make_unique<vemralzfse_state>();

  Writer(Bytes in, size_t capacity) : input(std::move(in)), out(capacity) {
    std::memset(static_cast<void*>(s.get()), 0, sizeof(vemralzfse_state));
    vemralzfse_init_state(s.get());
    s->input = input.data();
    s->input_size = static_cast<int64_t>(input.size());
    s->out = s->out_begin = out.data();
    s->out_end = out.data() + out.size();
  }
  Bytes written() const { return Bytes(out.data(), static_cast<const uint8_t*>(s->out)); }
  std::vector<std::array<uint32_t, 3>> entries() const {
    std::vector<std::array<uint32_t, 3>> e;
    for (uint32_t i = 0; i < s->block_steps; ++i)
      e.push_back({s->block_l[i], s->block_m[i], s->block_d[i]});
    return e;
  }
};

void expect_round_trip(const Bytes& stream, const Bytes& input) {
  if (!decoder_ready()) GTEST_SKIP() << "no LZFSE decoder yet";
  const auto d = decode(stream, input.size());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, input);
}

}  // namespace

TEST(LzfseBlock, LiteralRunsBecome315LiteralEntries) {
  Writer w(random_bytes(2000, 1), 4000);
  ASSERT_EQ(vemralzfse_push_match(w.s.get(), {2000, 1999, 0}), 0);
  using E = std::array<uint32_t, 3>;
  std::vector<E> expected(6, E{315, 0, 1});
  expected.push_back({110, 0, 1});
  EXPECT_EQ(w.entries(), expected);
  EXPECT_EQ(w.s->block_literal_count, 2000u);
  EXPECT_EQ(w.s->literal_cursor, 2000);
  ASSERT_EQ(vemralzfse_finish(w.s.get()), 0);
  expect_round_trip(w.written(), w.input);
}

TEST(LzfseBlock, LongMatchesAreSplit) {
  Bytes in = random_bytes(10, 2);
  for (int i = 0; i < 500; ++i) in.insert(in.end(), in.begin(), in.begin() + 10);
  Bytes pre = random_bytes(7, 3);
  in.insert(in.begin(), pre.begin(), pre.end());
  ASSERT_EQ(in.size(), 5017u);
  Writer w(in, 8000);
  ASSERT_EQ(vemralzfse_push_match(w.s.get(), {17, 7, 5000}), 0);
  using E = std::array<uint32_t, 3>;
  EXPECT_EQ(w.entries(), (std::vector<E>{{17, 2359, 10}, {0, 2359, 10}, {0, 282, 10}}));
  ASSERT_EQ(vemralzfse_finish(w.s.get()), 0);
  expect_round_trip(w.written(), w.input);
}

TEST(LzfseBlock, AFullBlockRefusesTheStepUnchanged) {
  // 9992 entries of one literal and a 3-byte match fill a block.
  const size_t steps = 9992;
  Bytes in(steps * 4 + 4 + 40, 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 4 == 0 ? i / 4 : 0);
  Writer w(in, 200000);
  vemralzfse_state* s = w.s.get();
  // Each step: one literal, then 3 zero bytes copied from 3 bytes back... use distance 4 so the
  // copied bytes are literal-like; the bytes only matter for the round trip.
  for (size_t i = 0; i < steps; ++i) {
    const int64_t pos = s->literal_cursor + 1;
    ASSERT_EQ(vemralzfse_push_match(s, {pos, pos - 1, 3}), 0) << i;
  }
  EXPECT_EQ(s->block_steps, steps);
  const uint32_t lits = s->block_literal_count;
  const int64_t cursor = s->literal_cursor;
  const int64_t pos = cursor + 1;
  EXPECT_EQ(vemralzfse_push_match(s, {pos, pos - 1, 3}), -2);
  EXPECT_EQ(s->block_steps, steps);
  EXPECT_EQ(s->block_literal_count, lits);
  EXPECT_EQ(s->literal_cursor, cursor);
  ASSERT_EQ(vemralzfse_push_or_emit(s, {pos, pos - 1, 3}), 0);
  EXPECT_EQ(s->block_steps, 1u);
  ASSERT_EQ(vemralzfse_finish(s), 0);
  // The bytes copied are those one back: make the input consistent with the steps.
  Bytes expect = in;
  for (size_t i = 0; i + 4 <= steps * 4 + 4; i += 4)
    for (int k = 1; k < 4; ++k) expect[i + k] = expect[i];
  Writer check(expect, 200000);
  for (size_t i = 0; i <= steps; ++i) {
    const int64_t p = check.s->literal_cursor + 1;
    ASSERT_EQ(vemralzfse_push_or_emit(check.s.get(), {p, p - 1, 3}), 0);
  }
  ASSERT_EQ(vemralzfse_finish(check.s.get()), 0);
  expect_round_trip(check.written(), expect);
}

TEST(LzfseBlock, EmitNeedsRoomForTheLargestHeader) {
  Writer w(Bytes(100, 'z'), 751);
  ASSERT_EQ(vemralzfse_push_match(w.s.get(), {1, 0, 91}), 0);
  EXPECT_EQ(vemralzfse_emit_block(w.s.get()), -2);
  EXPECT_EQ(w.s->out, w.out.data());
  EXPECT_EQ(w.s->block_steps, 1u);
  EXPECT_EQ(w.s->block_literal_count, 1u);

  Writer empty(Bytes(10, 'z'), 10);
  EXPECT_EQ(vemralzfse_emit_block(empty.s.get()), 0);
  EXPECT_EQ(empty.s->out, empty.out.data());
  ASSERT_EQ(vemralzfse_finish(empty.s.get()), -2) << "10 literals need a block";
}

TEST(LzfseBlock, FinishOfNothingWritesTheMarker) {
  Writer w({}, 4);
  ASSERT_EQ(vemralzfse_finish(w.s.get()), 0);
  EXPECT_EQ(w.written(), (Bytes{'b', 'v', 'x', '$'}));
}

TEST(LzfseBlock, PendingStepIsFlushedByFinish) {
  // Bytes 1000..1099 repeat bytes 0..99; finish pushes the held-back match.
  Bytes in = wordy(3000, 4);
  for (size_t i = 0; i < 100; ++i) in[1000 + i] = in[i];
  Writer w(in, 8000);
  w.s->pending_step = {1000, 0, 100};
  ASSERT_EQ(vemralzfse_finish(w.s.get()), 0);
  EXPECT_EQ(w.s->pending_step.length, 0);
  expect_round_trip(w.written(), in);
}

TEST(LzfseFse, Normalisation) {
  uint16_t f[256];
  uint32_t one[20] = {};
  one[7] = 12345;
  vemralzfse_fse_normalize(64, 20, one, f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f[i], i == 7 ? 64 : 0);
  uint32_t none[64] = {};
  vemralzfse_fse_normalize(256, 64, none, f);
  EXPECT_EQ(f[0], 256);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(f[i], 0);
  // Random counts: the states add up, every present symbol keeps one, absent ones none.
  std::mt19937 g(5);
  for (int round = 0; round < 200; ++round) {
    uint32_t c[256];
    const uint32_t n = round % 2 ? 256 : 20;
    const uint32_t nstates = n == 256 ? 1024 : 64;
    for (uint32_t i = 0; i < n; ++i)
      c[i] = (g() % 3 == 0) ? 0 : (g() % (round % 5 == 0 ? 4 : 5000));
    vemralzfse_fse_normalize(nstates, n, c, f);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      sum += f[i];
      if (c[i] != 0) {
        EXPECT_GE(f[i], 1);
      } else if (std::accumulate(c, c + n, 0u) != 0) {
        EXPECT_EQ(f[i], 0);
      }
    }
    EXPECT_EQ(sum, nstates);
  }
}

// The states left over by rounding go to the first of equally large shares, wherever the equal
// ones lie among the symbols (also past the last whole group of four).
TEST(LzfseFse, NormalisationGivesTheRestToTheFirstLargest) {
  struct Case {
    std::vector<uint32_t> counts;
    std::vector<uint16_t> freqs;
  };
  const Case cases[] = {
      {{7, 3, 2, 7, 1}, {23, 10, 6, 22, 3}},
      {{2, 2, 7, 3, 7}, {6, 6, 22, 9, 21}},
      {{3, 1, 2, 1, 0, 7, 7}, {9, 3, 6, 3, 0, 22, 21}},
      {{0, 40, 1, 3, 3, 0, 90, 3, 40, 0, 2, 0, 0, 90, 2, 0, 3, 0, 3, 0},
       {0, 9, 1, 1, 1, 0, 17, 1, 9, 0, 1, 0, 0, 21, 1, 0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> f(c.counts.size());
    vemralzfse_fse_normalize(64, uint32_t(c.counts.size()), c.counts.data(), f.data());
    EXPECT_EQ(f, c.freqs) << "with " << c.counts.size() << " symbols";
  }
}

TEST(LzfseFse, EncoderEntries) {
  uint16_t f[4] = {48, 0, 15, 1};
  vemralzfse_fse_entry e[4];
  vemralzfse_fse_encoder_table(64, 4, f, e);
  EXPECT_EQ(e[0].k, 1);
  EXPECT_EQ(e[0].s0, 32);
  EXPECT_EQ(e[0].delta, 0 - 48 + 32);
  EXPECT_EQ(e[2].k, 3);
  EXPECT_EQ(e[2].s0, 120 - 64);
  EXPECT_EQ(e[2].delta, 48 - 15 + 8);
  EXPECT_EQ(e[3].k, 6);
  EXPECT_EQ(e[3].s0, 0);
  EXPECT_EQ(e[3].delta, 63 - 1 + 1);
}

TEST(LzfseFse, TuningKeepsTheSupportAndNeverCostsMore) {
  std::mt19937 g(6);
  for (int round = 0; round < 20; ++round) {
    const bool lit = round % 2 == 1;
    const uint32_t n = lit ? 256 : 64, nstates = lit ? 1024 : 256;
    std::vector<uint8_t> sym(lit ? 8000 : 3000);
    for (auto& x : sym) {
      const uint32_t r = g() % 1000;
      x = static_cast<uint8_t>(r < 500 ? r % 3 : (r < 900 ? r % 17 : r % n));
    }
    uint32_t c[256] = {};
    for (uint8_t x : sym) ++c[x];
    uint16_t f[256], t[256];
    vemralzfse_fse_normalize(nstates, n, c, f);
    std::memcpy(t, f, sizeof(f));
    vemralzfse_tune_frequencies(nstates, n, t, sym.data(), sym.size(), lit ? 4 : 1, 4);
    auto total = [&](const uint16_t* table) {
      uint64_t bits;
      const uint16_t* tabs[1] = {table};
      vemralzfse_measure_streams(nstates, n, tabs, 1, sym.data(), sym.size(), lit ? 4 : 1, &bits);
      for (uint32_t i = 0; i < n; ++i) bits += vemralzfse_freq_code_bits(table[i]);
      return bits;
    };
    EXPECT_LE(total(t), total(f));
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      sum += t[i];
      EXPECT_EQ(t[i] == 0, f[i] == 0) << i;
    }
    EXPECT_EQ(sum, nstates);
  }
  // One used symbol: costs nothing and is left alone.
  std::vector<uint8_t> same(500, 9);
  uint16_t f[20] = {};
  f[9] = 64;
  vemralzfse_tune_frequencies(64, 20, f, same.data(), same.size(), 1, 8);
  EXPECT_EQ(f[9], 64);
  uint64_t bits = 1;
  const uint16_t* tabs[1] = {f};
  vemralzfse_measure_streams(64, 20, tabs, 1, same.data(), same.size(), 1, &bits);
  EXPECT_EQ(bits, 0u);
}

TEST(LzfseFse, Symbols) {
  EXPECT_EQ(vemralzfse_l_symbol(15), 15u);
  EXPECT_EQ(vemralzfse_l_symbol(16), 16u);
  EXPECT_EQ(vemralzfse_l_symbol(59), 18u);
  EXPECT_EQ(vemralzfse_l_symbol(315), 19u);
  EXPECT_EQ(vemralzfse_m_symbol(311), 18u);
  EXPECT_EQ(vemralzfse_m_symbol(2359), 19u);
  for (uint32_t d = 0; d <= 262139; ++d) {
    const uint32_t s = vemralzfse_d_symbol(d);
    ASSERT_LT(s, 64u);
    ASSERT_GE(d, uint32_t(vemralzfse_d_base[s])) << d;
    ASSERT_LT(d - vemralzfse_d_base[s], 1u << vemralzfse_d_extra_bits[s]) << d;
  }
  EXPECT_EQ(vemralzfse_d_symbol(3), 3u);
  EXPECT_EQ(vemralzfse_d_symbol(65535), 56u);
  EXPECT_EQ(vemralzfse_d_symbol(262139), 63u);
}

// Every strategy leaves the last 8 bytes to the literals, and never searches tiny inputs.
TEST(LzfseStrategies, MatchesStopShortOfTheEnd) {
  const Bytes inputs[] = {Bytes(17, 0), Bytes(18, 0), Bytes(100, 0), wordy(5000, 7),
                          Bytes(65536, 'a')};
  for (int level = -5; level <= 5; ++level) {
    const vemralzfse_params p = params(level);
    for (const Bytes& in : inputs) {
      Writer w(in, in.size() + 1000);
      std::vector<uint64_t> work(vemralzfse_scratch_size(&p) / 8);
      int32_t rc;
      if (p.strategy == VEMRALZ_STRATEGY_HASH) {
        const uint64_t slots = uint64_t(p.hash.ways) << p.hash.hash_bits;
        auto* base = reinterpret_cast<uint8_t*>(work.data());
        rc = vemralzfse_hash_encode(w.s.get(), p.hash.hash_bits, p.hash.ways, p.hash.lazy_steps,
                                    reinterpret_cast<uint32_t*>(base), base + 4 * slots,
                                    reinterpret_cast<uint16_t*>(base + 5 * slots + 16));
      } else {
        auto* t = reinterpret_cast<uint16_t*>(work.data());
        rc = vemralzfse_fast_encode(w.s.get(), p.fast.hash_bits, p.fast.hash_len, p.fast.skip_shift,
                                    p.fast.max_step, p.fast.long_hash, p.fast.lazy, t,
                                    p.fast.long_hash ? t + (1 << p.fast.hash_bits) : nullptr);
      }
      ASSERT_EQ(rc, 0);
      if (in.size() <= 17) {
        EXPECT_EQ(w.s->block_steps, 0u);
        EXPECT_EQ(w.s->literal_cursor, 0);
      }
      EXPECT_LE(w.s->literal_cursor, static_cast<int64_t>(in.size()) - 8) << level;
      if (in.size() == 100) {
        // One value: the first match covers everything up to 8 bytes before the end.
        EXPECT_EQ(w.s->literal_cursor, 92) << level;
      }
    }
  }
}

// Incompressible input: 315-literal steps once the pending run reaches 2521 bytes, so the run
// never grows past it (plus the largest miss step, 10).
TEST(LzfseStrategies, IncompressibleInputBecomesLiteralSteps) {
  const Bytes in = random_bytes(65536, 8);
  const vemralzfse_params p = params(0);
  Writer w(in, 70000);
  std::vector<uint64_t> work(vemralzfse_scratch_size(&p) / 8);
  const uint64_t slots = uint64_t(p.hash.ways) << p.hash.hash_bits;
  auto* base = reinterpret_cast<uint8_t*>(work.data());
  std::memset(base + 4 * slots, 0, slots + 16 + (2u << p.hash.hash_bits));
  ASSERT_EQ(vemralzfse_hash_encode(w.s.get(), p.hash.hash_bits, p.hash.ways, p.hash.lazy_steps,
                                   reinterpret_cast<uint32_t*>(base), base + 4 * slots,
                                   reinterpret_cast<uint16_t*>(base + 5 * slots + 16)),
            0);
  const auto e = w.entries();
  // One block was emitted at the literal limit; the rest is pending.
  EXPECT_GT(w.s->out, w.out.data());
  ASSERT_FALSE(e.empty());
  for (const auto& x : e) ASSERT_EQ(x, (std::array<uint32_t, 3>{315, 0, 1}));
  EXPECT_EQ(w.s->literal_cursor % 315, 0);
  EXPECT_LT(w.s->scan_pos - w.s->literal_cursor, 2521 + 10);
  EXPECT_GE(w.s->scan_pos, 65536 - 16);
}

// The miss step grows with the pending literal run: the positions that the fast strategy stores
// are exactly the visited ones (p and p + 1 for the single table, p for the two-table
// look-ahead variant), up to hash collisions.
TEST(LzfseStrategies, FastMissStepGrowsWithThePendingRun) {
  const Bytes in = random_bytes(1200, 9);
  struct Case {
    int level;
    int64_t k, cap;
    bool stores_next;
  };
  for (const Case& c : {Case{-5, 2, 12, true}, Case{-1, 1, 4, false}}) {
    const vemralzfse_params p = params(c.level);
    Writer w(in, 4000);
    std::vector<uint16_t> tables(2u << p.fast.hash_bits, 0);
    uint16_t* long_table = p.fast.long_hash ? tables.data() + (1 << p.fast.hash_bits) : nullptr;
    ASSERT_EQ(vemralzfse_fast_encode(w.s.get(), p.fast.hash_bits, p.fast.hash_len,
                                     p.fast.skip_shift, p.fast.max_step, p.fast.long_hash,
                                     p.fast.lazy, tables.data(), long_table),
              0);
    ASSERT_EQ(w.s->block_steps, 0u) << "random input has no match";
    std::set<int64_t> expected;
    for (int64_t q = 1; q < static_cast<int64_t>(in.size()) - 16;) {
      expected.insert(q);
      if (c.stores_next) expected.insert(q + 1);
      q += std::min((q >> p.fast.skip_shift) + c.k, c.cap);
    }
    std::set<int64_t> stored;
    for (int i = 0; i < (1 << p.fast.hash_bits); ++i)
      if (tables[i] != 0) stored.insert(tables[i]);
    for (int64_t q : stored) EXPECT_TRUE(expected.count(q)) << "level " << c.level << " " << q;
    EXPECT_GE(stored.size() + 8, expected.size()) << c.level;
  }
}

namespace {

std::vector<std::array<uint32_t, 3>> hash_entries(const Bytes& in, int level) {
  const vemralzfse_params p = params(level);
  Writer w(in, in.size() + 1000);
  std::vector<uint64_t> work(vemralzfse_scratch_size(&p) / 8);
  const uint64_t slots = uint64_t(p.hash.ways) << p.hash.hash_bits;
  auto* base = reinterpret_cast<uint8_t*>(work.data());
  std::memset(base + 4 * slots, 0, slots + 16 + (2u << p.hash.hash_bits));
  EXPECT_EQ(vemralzfse_hash_encode(w.s.get(), p.hash.hash_bits, p.hash.ways, p.hash.lazy_steps,
                                   reinterpret_cast<uint32_t*>(base), base + 4 * slots,
                                   reinterpret_cast<uint16_t*>(base + 5 * slots + 16)),
            0);
  return w.entries();
}

}  // namespace

// At 150 a 5-byte match (distance 140), at 151 a 30-byte one (distance 111): without look-ahead
// the first is taken and the rest follows as a second match; with it the longer one wins.
TEST(LzfseStrategies, LookAheadPrefersTheLongerMatchOneByteLater) {
  Bytes in = random_bytes(300, 10);
  for (int i = 0; i < 4; ++i) in[40 + i] = in[11 + i];
  for (int i = 0; i < 5; ++i) in[150 + i] = in[10 + i];
  for (int i = 0; i < 30; ++i) in[151 + i] = in[40 + i];
  using E = std::array<uint32_t, 3>;
  EXPECT_EQ(hash_entries(in, 0), (std::vector<E>{{40, 4, 29}, {106, 5, 140}, {0, 26, 111}}));
  EXPECT_EQ(hash_entries(in, 1), (std::vector<E>{{40, 4, 29}, {107, 30, 111}}));
}

// After a match of distance 40, position 150 has a 6-byte match (distance 80) and 151 a 6-byte
// repeat match: the tie goes to the repeat match one byte later.
TEST(LzfseStrategies, TiesGoToTheRepeatMatch) {
  Bytes in = random_bytes(300, 11);
  for (int i = 0; i < 5; ++i) in[111 + i] = in[71 + i];
  in[116] = in[76] ^ 1;  // the first match has exactly 5 bytes
  in[110] = in[70] ^ 1;  // and no backward extension
  in[150] = in[70];
  for (int i = 0; i < 6; ++i) in[151 + i] = in[111 + i];
  in[157] = in[117] ^ 1;
  using E = std::array<uint32_t, 3>;
  EXPECT_EQ(hash_entries(in, 0), (std::vector<E>{{111, 5, 40}, {35, 6, 40}}));
}

// Level -1 looks one position ahead: a match at 61 one byte longer than the one at 60 does not
// replace it, two bytes longer does.
TEST(LzfseStrategies, FastLookAheadNeedsTwoMoreBytes) {
  using E = std::array<uint32_t, 3>;
  for (int m1 : {7, 8}) {
    Bytes in = random_bytes(200, 12);
    for (int i = 0; i < m1; ++i) in[61 + i] = in[30 + i];
    in[61 + m1] = in[30 + m1] ^ 1;
    for (int i = 0; i < 5; ++i) in[11 + i] = in[30 + i];  // so 30 first matches 11 (5 bytes)
    in[60] = in[10];
    in[66] = in[16] ^ 1;  // the match at 60 has 6 bytes
    if (m1 > 5) in[35] = in[66];
    in[29] = in[10] ^ 1;
    in[59] = in[9] ^ 1;
    const vemralzfse_params p = params(-1);
    Writer w(in, 2000);
    std::vector<uint16_t> t(2u << p.fast.hash_bits, 0);
    ASSERT_EQ(vemralzfse_fast_encode(w.s.get(), p.fast.hash_bits, p.fast.hash_len,
                                     p.fast.skip_shift, p.fast.max_step, p.fast.long_hash,
                                     p.fast.lazy, t.data(), t.data() + (1 << p.fast.hash_bits)),
              0);
    if (m1 == 7) {
      EXPECT_EQ(w.entries(), (std::vector<E>{{30, 5, 19}, {25, 6, 50}}));
    } else {
      EXPECT_EQ(w.entries(), (std::vector<E>{{30, 5, 19}, {26, 8, 31}}));
    }
  }
}
