// Arbitrary bytes through the LZBITMAP decoder, into a roomy output and into a small one, so
// that both the wide-copy paths and the exact tail paths meet malformed input.
// The input is also read as patches to a valid stream (three bytes each: a 16-bit offset and a
// value; a leftover byte cuts the stream), so that even a short run gets past the container.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "platform/decoders/decoders.h"

namespace {

// A valid stream: a stored block, then a compressed block with both period forms.
const std::uint8_t kSeed[] = {
    0x5A, 0x42, 0x4D, 0x09, 0x1A, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x07, 0x0E, 0x15, 0x1C, 0x23,
    0x2A, 0x31, 0x38, 0x3F, 0x46, 0x4D, 0x54, 0x5B, 0x62, 0x69, 0x70, 0x77, 0x7E, 0x85, 0x39, 0x00,
    0x00, 0xC5, 0x00, 0x00, 0x19, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x21, 0x00, 0x00, 0x25, 0xEB, 0x8C,
    0x48, 0xFF, 0x89, 0xCB, 0x85, 0x4F, 0xC0, 0x28, 0x2C, 0x00, 0x5A, 0x3C, 0x81, 0x0F, 0x00, 0x33,
    0x13, 0x33, 0x23, 0x03, 0x31, 0xAF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
};

void run(std::span<const std::uint8_t> src, std::size_t small_size) {
  static std::vector<std::uint8_t> big(65536 + 1024);
  const auto a = vortle::platform::decode_lzbitmap(src, big);
  if (a && *a > big.size()) __builtin_trap();
  std::vector<std::uint8_t> small(small_size);
  const auto b = vortle::platform::decode_lzbitmap(src, small);
  // A smaller output can only fail where the larger one succeeds, never disagree with it.
  if (b && (*b > small.size() || !a || *a != *b)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(std::span<const std::uint8_t>(data, size), size == 0 ? 0 : data[0] * 4u + (size & 63));
  std::vector<std::uint8_t> s(std::begin(kSeed), std::end(kSeed));
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    s[(data[i] | (data[i + 1] << 8)) % s.size()] = data[i + 2];
  }
  if (size % 3 == 1) s.resize(data[size - 1] % (s.size() + 1));
  run(s, size == 0 ? 0 : data[size - 1] * 2u);
  return 0;
}
