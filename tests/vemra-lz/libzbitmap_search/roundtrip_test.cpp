// Round trips of every LZBITMAP level through the platform decoder: adversarial inputs and
// sampled corpus chunks. The search levels (7 and up) are slow, so they see fewer inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_support.h"

namespace {

using namespace zbm_test;

struct Input {
  // Used for more than messages: the test below compares it with "exactly 65536 mixed" to choose
  // the long input for levels 10 and up, so renaming that entry would drop it there.
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Input> adversarial_inputs() {
  // 32776 leaves one full 8-byte row after the first 32768-byte block, and 32781 leaves a full row
  // and a short one of 5 bytes.
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {0x7F}},
      {"8 bytes", random_bytes(8, 12)},
      {"14 bytes", random_bytes(14, 1)},
      {"15 bytes", random_bytes(15, 2)},
      {"15 zeros", std::vector<std::uint8_t>(15, 0)},
      {"16 zeros", std::vector<std::uint8_t>(16, 0)},
      {"23 mixed", mixed_bytes(23, 3)},
      {"zeros", std::vector<std::uint8_t>(65536, 0)},
      {"random", random_bytes(65536, 4)},
      {"period 8", periodic(65536, 8, 5)},
      {"period 255", periodic(65536, 255, 6)},
      {"period 256", periodic(65536, 256, 7)},
      {"period 65535", periodic(65536 + 4000, 65535, 8)},
      {"exactly 65536 mixed", mixed_bytes(65536, 9)},
      {"32776 mixed", mixed_bytes(32776, 10)},
      {"32781 mixed", mixed_bytes(32781, 14)},
      {"1001 mixed", mixed_bytes(1001, 11)},
  };
  return inputs;
}

class LzbitmapLevelRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(LzbitmapLevelRoundTrip, AdversarialInputs) {
  const int level = GetParam();
  Encoder enc;
  for (const Input& in : adversarial_inputs()) {
    // The wider beams get the short inputs and one long one.
    if (level >= 10 && in.bytes.size() > 2000 && in.name != "exactly 65536 mixed") continue;
    round_trip(enc, in.bytes, level_params(level), in.name + " level " + std::to_string(level));
    // round_trip reports through EXPECT, which is not fatal, so HasFatalFailure would miss its
    // failures here.
    if (HasFailure()) return;
  }
}

TEST_P(LzbitmapLevelRoundTrip, CorpusChunks) {
  const int level = GetParam();
  // The seed is the same for each level and the count only decides where sampling stops, so the
  // chunks of the slower levels are the first ones of the faster levels' sample.
  const auto chunks = corpus_chunks(level <= 7 ? 10 : (level <= 9 ? 3 : 1), 4321);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  Encoder enc;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    round_trip(enc, chunks[k], level_params(level),
               "chunk " + std::to_string(k) + " level " + std::to_string(level));
    if (HasFailure()) return;
  }
}

// The end of the range is exclusive: levels -5 to 12 run.
INSTANTIATE_TEST_SUITE_P(EveryLevel, LzbitmapLevelRoundTrip, ::testing::Range(-5, 13),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names may hold only letters, digits and underscores, so a minus
                           // sign has to be spelled out: -5 becomes "minus5".
                           return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

}  // namespace
