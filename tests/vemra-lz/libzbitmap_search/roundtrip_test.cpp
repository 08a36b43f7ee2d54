// Round trips of every LZBITMAP level through the platform decoder: adversarial inputs and
// sampled corpus chunks. The search levels (7 and up) are slow, so they see fewer inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_support.h"

namespace {

using namespace zbm_test;

struct Input {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Input> adversarial_inputs() {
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

TEST(LzbitmapSearchRoundTrip, AdversarialInputsAtEveryLevel) {
  const auto inputs = adversarial_inputs();
  Encoder enc;
  for (int level = -5; level <= 12; ++level) {
    for (const Input& in : inputs) {
      // The widest beams get the short inputs and one long one.
      if (level >= 11 && in.bytes.size() > 2000 && in.name != "exactly 65536 mixed") continue;
      round_trip(enc, in.bytes, level_params(level), in.name + " level " + std::to_string(level));
      if (HasFailure()) return;
    }
  }
}

TEST(LzbitmapSearchRoundTrip, CorpusChunksAtEveryLevel) {
  const auto chunks = corpus_chunks(10, 4321);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  Encoder enc;
  for (int level = -5; level <= 12; ++level) {
    const std::size_t take = level <= 7 ? chunks.size() : (level <= 10 ? 3 : 1);
    for (std::size_t k = 0; k < take; ++k) {
      round_trip(enc, chunks[k], level_params(level),
                 "chunk " + std::to_string(k) + " level " + std::to_string(level));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
