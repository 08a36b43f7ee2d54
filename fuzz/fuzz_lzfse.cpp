// Arbitrary bytes through the LZFSE decoder: into a roomy output and into a small one, so that
// both the wide-copy paths and the exact tail paths meet malformed input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/decoders/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> big(65536 + 1024);
  const std::span<const std::uint8_t> src(data, size);
  const auto a = vortle::platform::decode_lzfse(src, big);
  if (a && *a > big.size()) __builtin_trap();
  // A small output sized from the input, so every length near the decoded size is met.
  std::vector<std::uint8_t> small(size == 0 ? 0 : data[0] * 4u + (size & 63));
  const auto b = vortle::platform::decode_lzfse(src, small);
  if (b && (*b > small.size() || !a || *a != *b)) __builtin_trap();
  return 0;
}
