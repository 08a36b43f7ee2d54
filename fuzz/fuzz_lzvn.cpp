// Arbitrary bytes through the LZVN decoder, into a roomy output and into a small one, so
// that both the wide-copy paths and the exact tail paths meet malformed input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/decoders/decoders.h"

namespace {

void run(std::span<const std::uint8_t> src, std::size_t small_size) {
  static std::vector<std::uint8_t> big(65536 + 1024);
  const auto a = vortle::platform::decode_lzvn(src, big);
  if (a && *a > big.size()) __builtin_trap();
  std::vector<std::uint8_t> small(small_size);
  const auto b = vortle::platform::decode_lzvn(src, small);
  // A smaller output can only fail where the larger one succeeds, never disagree with it.
  if (b && (*b > small.size() || !a || *a != *b)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(std::span<const std::uint8_t>(data, size), size == 0 ? 0 : data[0] * 4u + (size & 63));
  return 0;
}
