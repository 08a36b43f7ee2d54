/*
 * Runs the optimal LZVN strategy on its own at levels 8 to 10 and passes the streams it writes to
 * the platform decoder, so that a round trip has to hold byte for byte. Inputs go through a helper
 * that builds the level's parameters, borrows the suite's scratch block and returns the written
 * length, where 0 means that no stream was produced. Other cases check the run cost function
 * against known byte counts, the capacity and input size limits, and parameter sets drawn from a
 * fixed seed. The public encoder is run beside the strategy to show that its result is never the
 * longer one.
 */
#include "vemra-lz/lzvn/lzvn_optimal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/decoders/decoders.h"
#include "vemra-lz/corpus_sample.h"
#include "vemra-lz/lzvn/lzvn.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

namespace {

vemralzvn_params level(int l) {
  vemralzvn_params p{};
  vemralzvn_params_for_level(l, &p);
  return p;
}

// One scratch block for the whole suite (allocating per call is slow under ASan).
struct Scratch {
  // Every instance refers to the same vector, which only grows. A pointer from data() is therefore
  // good only until a later instance needs more words, and two encodes must not use the block at
  // the same time. The byte count is rounded up to whole 8-byte words.
  explicit Scratch(const vemralzvn_params& p) : words(shared()) {
    const uint64_t need = (vemralzvn_scratch_size(&p) + 7) / 8;
    if (words.size() < need) words.resize(need);
  }
  void* data() { return words.data(); }
  uint64_t size() const { return words.size() * 8; }
  static std::vector<uint64_t>& shared() {
    static std::vector<uint64_t> w;
    return w;
  }
  std::vector<uint64_t>& words;
};

// The optimal strategy alone (no hash comparison, no literal-only fallback).
uint64_t optimal_only(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int lvl,
                      uint64_t capacity = 0) {
  const vemralzvn_params p = level(lvl);
  Scratch s(p);
  // Room to spare: on incompressible data the pruned parse can end above the literal-only
  // size, and then above the bound (the public operation falls back in that case).
  if (capacity == 0) capacity = 2 * vemralzvn_encode_bound(in.size());
  out.assign(capacity, 0xCC);
  return vemralzvn_optimal_strategy(out.data(), capacity, in.data(), in.size(), &p, s.data(),
                                    s.size());
}

// The 64 spare bytes let a stream that decodes too long show up as a wrong size. A failed ASSERT
// leaves this helper only, and the calling test goes on.
void expect_decodes_to(const std::vector<uint8_t>& stream, uint64_t len,
                       const std::vector<uint8_t>& in, const std::string& what) {
  std::vector<uint8_t> back(in.size() + 64);
  auto got = vortle::platform::decode_lzvn(std::span(stream.data(), len), back);
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(*got, in.size()) << what;
  // An empty vector may have a null data pointer, which memcmp must not be given.
  if (!in.empty()) {
    EXPECT_EQ(0, std::memcmp(back.data(), in.data(), in.size())) << what;
  }
}

TEST(LzvnOptimal, EmptyInputIsTheEndOpcodeAlone) {
  std::vector<uint8_t> in, out;
  // Eight bytes hold the end opcode exactly, so capacity 8 succeeds and 7 has to give 0.
  EXPECT_EQ(optimal_only(in, out, 9, 8), 8u);
  const uint8_t end[8] = {0x06, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out.data(), end, 8));
  EXPECT_EQ(optimal_only(in, out, 9, 7), 0u);
}

TEST(LzvnOptimal, ShortTrailingLiteralsArePredictedExactly) {
  // A repeated pattern followed by 1..3 odd bytes: the final run takes the one-byte opcode.
  for (int tail = 1; tail <= 3; ++tail) {
    std::vector<uint8_t> in;
    for (int i = 0; i < 200; ++i) in.push_back(uint8_t("0123456789"[i % 10]));
    // Bytes from 0xF0 up do not occur in the digit pattern, so no match can cover them and they
    // must be sent as literals.
    for (int i = 0; i < tail; ++i) in.push_back(uint8_t(0xF0 + i));
    std::vector<uint8_t> out;
    const uint64_t n = optimal_only(in, out, 8);
    ASSERT_GT(n, 0u) << tail;
    // Counting back from the end there are 8 bytes of end opcode, the tail literals, then their
    // opcode. With a tail of 3 that is out[n - 12], which must be 0xE3.
    EXPECT_EQ(out[n - 8 - tail - 1], 0xE0 | tail) << tail;
    expect_decodes_to(out, n, in, "tail");
  }
}

TEST(LzvnOptimal, ContinuationBytes) {
  // A 272-byte match at distance 100 without carried literals: 2 opcode bytes + extra(262).
  int32_t c = 0;
  vemralzvn_literal_run_cost(262, 2, &c);
  EXPECT_EQ(c, 4);
  // The values sit on the edges where the cost steps up. One opcode byte covers up to 15 and two
  // cover 16 to 271, so 272 is 271 + 1 and costs 2 + 1 = 3, while 542 is twice 271 and costs 4.
  const int32_t cases[][2] = {{0, 0},   {1, 1},   {15, 1},  {16, 2}, {270, 2},
                              {271, 2}, {272, 3}, {287, 4}, {542, 4}};
  for (const auto& cs : cases) {
    vemralzvn_literal_run_cost(cs[0], 0, &c);
    EXPECT_EQ(c, cs[1]) << cs[0];
  }
}

TEST(LzvnOptimal, RoundTripsAdversarialAtEveryLevel) {
  const auto inputs = corpus_sample::adversarial();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, in] = inputs[i];
    for (int lvl = 8; lvl <= 10; ++lvl) {
      // Small inputs at every level, large ones at one level each (rotating).
      if (in.size() > 4096 && lvl != 8 + int(i % 3)) continue;
      std::vector<uint8_t> out;
      const uint64_t n = optimal_only(in, out, lvl);
      // The parse's prediction must match what is written, or the strategy gives nothing.
      ASSERT_GT(n, 0u) << name << " level " << lvl;
      ASSERT_LE(n, out.size());
      expect_decodes_to(out, n, in, name);
      // Through the public operation too (hash comparison, literal-only fallback).
      const vemralzvn_params p = level(lvl);
      std::vector<uint8_t> pub(vemralzvn_encode_bound(in.size()));
      Scratch s(p);
      const uint64_t m = vemralzvn_encode_buffer_advanced(pub.data(), pub.size(), in.data(),
                                                          in.size(), s.data(), s.size(), &p);
      ASSERT_GT(m, 0u) << name;
      // The public operation may pick a shorter candidate than the optimal parse, but not a longer
      // one.
      EXPECT_LE(m, n) << name;
      expect_decodes_to(pub, m, in, name + " public");
    }
  }
}

TEST(LzvnOptimal, RoundTripsCorpusChunks) {
  const auto chunks = corpus_sample::chunks(6);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  int lvl = 8;
  for (const auto& in : chunks) {
    std::vector<uint8_t> out;
    const uint64_t n = optimal_only(in, out, lvl);
    ASSERT_GT(n, 0u) << "level " << lvl;
    expect_decodes_to(out, n, in, "corpus");
    // The level goes 8, 9, 10 and back to 8 from chunk to chunk, so one pass over the corpus
    // covers all three.
    lvl = lvl == 10 ? 8 : lvl + 1;
  }
}

TEST(LzvnOptimal, OutputTooSmallGivesZeroAndStaysInBounds) {
  std::vector<uint8_t> in;
  // The pattern repeats every 13 bytes and moves up by one every 500, which gives long matches
  // with a few breaks between them.
  for (int i = 0; i < 3000; ++i) in.push_back(uint8_t((i * 7) % 13 + (i / 500)));
  std::vector<uint8_t> full;
  const uint64_t n = optimal_only(in, full, 9);
  // A length above 16 guarantees that all three capacities below, 9 included, are too small.
  ASSERT_GT(n, 16u);
  for (uint64_t cap : {n - 1, n / 2, uint64_t{9}}) {
    std::vector<uint8_t> out(cap + 16, 0xAB);
    const vemralzvn_params p = level(9);
    Scratch s(p);
    EXPECT_EQ(
        vemralzvn_optimal_strategy(out.data(), cap, in.data(), in.size(), &p, s.data(), s.size()),
        0u);
    // The 16 bytes past the stated capacity are guards, and one changed value means a write beyond
    // it.
    for (uint64_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << cap;
  }
  EXPECT_EQ(optimal_only(in, full, 9, n + 8), n);
}

TEST(LzvnOptimal, ZeroTailNeverReachesPastTheInput) {
  // The match finder may count padding zeros, no step may cover them.
  for (size_t n : {size_t{20}, size_t{300}, size_t{4096}, size_t{65536}}) {
    std::vector<uint8_t> in(n, 0);
    // Only the first third is filled. For n = 20 that is 6 patterned bytes followed by 14 zeros,
    // so the input ends in a zero run that padding could seem to prolong.
    for (size_t i = 0; i < n / 3; ++i) in[i] = uint8_t(i * 31 + 7);
    std::vector<uint8_t> out;
    const uint64_t len = optimal_only(in, out, 10);
    ASSERT_GT(len, 0u) << n;
    expect_decodes_to(out, len, in, "zero tail");
  }
}

TEST(LzvnOptimal, RefusesOversizedInput) {
  // This is one byte more than the 65536 that the zero tail case encodes. The output has ample
  // room, so the 0 comes from the input size.
  std::vector<uint8_t> in(65537, 1), out;
  EXPECT_EQ(optimal_only(in, out, 8), 0u);
}

}  // namespace

namespace {

TEST(LzvnOptimal, RandomParameterSetsRoundTrip) {
  const auto adv = corpus_sample::adversarial();
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto& [name, in] : adv) {
    if (name == "words" || name == "mixed" || name == "sparse") {
      inputs.emplace_back(in.begin(), in.begin() + std::min<size_t>(in.size(), 6000));
    }
  }
  uint64_t x = 11;
  // The generator starts from a constant, so each run draws the same sets. Both ends of the range
  // are included, and the high bits are used because the low bits of such a generator repeat after
  // short periods.
  auto pick = [&](int lo, int hi) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return lo + int((x >> 33) % uint64_t(hi - lo + 1));
  };
  for (int round = 0; round < 12; ++round) {
    vemralzvn_params p = level(8);
    // The first draw chooses between a narrow and a wide range, so that very small depths turn up
    // often.
    p.optimal.depth = pick(0, 1) ? pick(1, 8) : pick(1, 300);
    p.optimal.candidates = pick(1, 16);
    p.optimal.hash_bits = pick(10, 20);
    p.optimal.states = pick(0, 1) ? pick(1, 3) : pick(1, 12);
    // The scratch size depends on the parameters, so the block is taken only after all of them are
    // set.
    Scratch s(p);
    for (const auto& in : inputs) {
      std::vector<uint8_t> out(2 * vemralzvn_encode_bound(in.size()));
      const uint64_t n = vemralzvn_optimal_strategy(out.data(), out.size(), in.data(), in.size(),
                                                    &p, s.data(), s.size());
      ASSERT_GT(n, 0u) << round;
      expect_decodes_to(out, n, in, "round " + std::to_string(round));
    }
  }
}

}  // namespace
