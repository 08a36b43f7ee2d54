// Round trips through the kernel's LZFSE decoder at every level, on adversarial inputs and on
// chunks of the shared corpus.
#include <gtest/gtest.h>

#include "lzfse_test_util.h"

using namespace lzfse_test;

namespace {

// The order matters: levels 6 and up take the odd indices alone, which are one byte, zeros, random
// 1000, wordy 5000, period 3 and short matches. Inserting an entry in the middle shifts which
// inputs those levels see.
std::vector<std::pair<std::string, Bytes>> adversarial() {
  std::vector<std::pair<std::string, Bytes>> v;
  v.push_back({"empty", {}});
  v.push_back({"one byte", {0x42}});
  v.push_back({"18 bytes", Bytes(18, 7)});
  v.push_back({"zeros 64K", Bytes(65536, 0)});
  v.push_back({"random 64K", random_bytes(65536, 21)});
  v.push_back({"random 1000", random_bytes(1000, 22)});
  v.push_back({"wordy 64K", wordy(65536, 23)});
  v.push_back({"wordy 5000", wordy(5000, 24)});
  Bytes periodic(65536);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>(i % 251);
  v.push_back({"period 251", periodic});
  Bytes short_period(40000);
  for (size_t i = 0; i < short_period.size(); ++i) short_period[i] = "abc"[i % 3];
  v.push_back({"period 3", short_period});
  // Long literal stretches between matches, and matches far back.
  Bytes mixed = random_bytes(65536, 25);
  // The source lies 29000 bytes back, and 59999 bytes back in the next loop, close to the largest
  // distance a 65536-byte input allows.
  for (size_t i = 30000; i < 40000; ++i) mixed[i] = mixed[i - 29000];
  for (size_t i = 60000; i < 65536; ++i) mixed[i] = mixed[i - 59999];
  v.push_back({"mixed", mixed});
  // Many short matches at varied distances: stresses the L/M/D tables.
  Bytes shorts = random_bytes(65536, 26);
  std::mt19937 g(27);
  for (size_t i = 64; i + 8 < shorts.size(); i += 5 + g() % 12) {
    // d is at most i, so the source index i + k - d cannot fall below zero.
    const size_t d = 1 + g() % (i < 60000 ? i : 60000);
    // The length limit is drawn again on each turn, so a copy runs 4 to 8 bytes; with steps of 5
    // to 16 a later copy may overwrite the tail of an earlier one. One draw more or less changes
    // all the data that follows.
    for (size_t k = 0; k < 4 + g() % 5 && i + k < shorts.size(); ++k)
      shorts[i + k] = shorts[i + k - d];
  }
  v.push_back({"short matches", shorts});
  return v;
}

// A failing ASSERT returns from this function alone, so the caller's loop goes on to its next
// input.
void check(const Bytes& in, int level, const std::string& what) {
  const Bytes enc = encode_level(in, level);
  if (level >= 6 && enc.empty()) return;  // the optimal strategy may still decline
  ASSERT_FALSE(enc.empty()) << what << " level " << level;
  ASSERT_LE(enc.size(), vemralzfse_encode_bound(in.size(), nullptr));
  // Raw storage costs an 8-byte block header and the 4-byte end marker, so 18 bytes may grow to
  // 30; empty input is allowed 16. One allowance is enough because the inputs here hold at most
  // 65536 bytes.
  ASSERT_LE(enc.size(), in.size() + 12 + 4 * (in.empty() ? 1 : 0)) << "never worse than raw";
  const auto dec = decode(enc, in.size());
  ASSERT_TRUE(dec.has_value()) << what << " level " << level;
  ASSERT_EQ(*dec, in) << what << " level " << level;
}

class LzfseRoundTrip : public ::testing::TestWithParam<int> {
 protected:
  // Skipping in SetUp keeps the test body from running, so both parameterized tests share this one
  // decoder check.
  void SetUp() override {
    if (!decoder_ready()) GTEST_SKIP() << "no LZFSE decoder yet";
  }
};

TEST_P(LzfseRoundTrip, AdversarialInputs) {
  // The optimal levels are slow under the sanitizers: they take every other input.
  const auto inputs = adversarial();
  const size_t step = GetParam() >= 6 ? 2 : 1;
  for (size_t i = GetParam() >= 6 ? 1 : 0; i < inputs.size(); i += step)
    check(inputs[i].second, GetParam(), inputs[i].first);
}

TEST_P(LzfseRoundTrip, CorpusChunks) {
  const int level = GetParam();
  const auto chunks = corpus_chunks(level >= 6 ? 4 : 16);
  if (chunks.empty()) GTEST_SKIP() << "no corpus";
  for (size_t i = 0; i < chunks.size(); ++i) check(chunks[i], level, "chunk " + std::to_string(i));
}

// Range excludes its end, so the levels run from -5 to 11.
INSTANTIATE_TEST_SUITE_P(Levels, LzfseRoundTrip, ::testing::Range(-5, 12),
                         [](const ::testing::TestParamInfo<int>& i) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so -5 becomes minus5.
                           return i.param < 0 ? "minus" + std::to_string(-i.param)
                                              : std::to_string(i.param);
                         });

TEST(LzfseRoundTripSizes, EverySmallSizeAtThreeLevels) {
  if (!decoder_ready()) GTEST_SKIP() << "no LZFSE decoder yet";
  const Bytes text = wordy(5000, 31);
  // Sizes go up by one as far as 40, then by 37: 77, 114 and on to 1187.
  for (size_t n = 0; n <= 1200; n += (n < 40 ? 1 : 37)) {
    const Bytes in(text.begin(), text.begin() + n);
    for (int level : {-5, -1, 0, 3}) check(in, level, "size " + std::to_string(n));
  }
}

TEST(LzfseRoundTripSizes, CompressibleChunksShrink) {
  // Looks at sizes alone, so it also runs without a decoder.
  const Bytes text = wordy(65536, 32);
  for (int level : {-5, -1, 0, 5}) {
    const Bytes enc = encode_level(text, level);
    EXPECT_LT(enc.size(), text.size() / 2) << level;
  }
}

// Parameter sets no level uses: odd way counts, one way, the other fast variants, every
// hash length.
TEST(LzfseRoundTripParams, VariantsOutsideTheLevelTable) {
  if (!decoder_ready()) GTEST_SKIP() << "no LZFSE decoder yet";
  std::vector<vemralzfse_params> sets;
  for (int32_t ways : {1, 2, 3, 5, 17, 33, 64}) {
    vemralzfse_params p = params(1);
    p.hash.ways = ways;
    p.hash.hash_bits = ways > 16 ? 10 : 12;
    // Over this list of way counts the remainder takes each of 0, 1 and 2.
    p.hash.lazy_steps = ways % 3;
    sets.push_back(p);
  }
  for (int32_t long_hash : {0, 1}) {
    for (int32_t lazy : {0, 1}) {
      // Hash lengths 7 and 8 are refused when long_hash or lazy is set, so those combinations stop
      // at 6. That makes 5 + 3 * 3 = 14 fast sets.
      for (int32_t len = 4; len <= ((long_hash || lazy) ? 6 : 8); ++len) {
        vemralzfse_params p = params(-3);
        p.fast.long_hash = long_hash;
        p.fast.lazy = lazy;
        p.fast.hash_len = len;
        // 10 + len gives 14 to 16 for lengths 4 to 6; lengths 7 and 8 would go past the limit of
        // 16.
        p.fast.hash_bits = len < 7 ? 10 + len : 16;
        // Odd and even lengths take opposite ends: skip_shift 1 with max_step 64, or skip_shift 31
        // with max_step 1.
        p.fast.skip_shift = len % 2 ? 1 : 31;
        p.fast.max_step = len % 2 ? 64 : 1;
        sets.push_back(p);
      }
    }
  }
  const Bytes inputs[] = {wordy(65536, 41), Bytes(3000, 9), random_bytes(20000, 42)};
  for (const vemralzfse_params& p : sets) {
    for (const Bytes& in : inputs) {
      const Bytes enc = encode(in, p);
      ASSERT_FALSE(enc.empty()) << p.strategy << " " << p.field[0] << " " << p.field[1] << " "
                                << p.field[2] << " " << p.field[3] << " " << p.field[4] << " "
                                << p.field[5];
      const auto dec = decode(enc, in.size());
      ASSERT_TRUE(dec.has_value()) << p.strategy << " " << p.field[0] << " " << p.field[1];
      ASSERT_EQ(*dec, in) << p.strategy << " " << p.field[0] << " " << p.field[1];
    }
  }
}

}  // namespace
