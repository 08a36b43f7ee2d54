// Shared body of the decoder fuzz targets: arbitrary bytes through a decoder, into a roomy
// output and into a small one, so that both the wide-copy paths and the exact tail paths meet
// malformed input. With a seed, the input is also read as patches to that valid stream (three
// bytes each: a 16-bit offset and a value; a leftover byte cuts the stream), so that even a
// short run gets past the container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/decoders/decoders.h"

namespace fuzz {

inline void decode_both(vortle::platform::DecodeFn decode, std::span<const std::uint8_t> src,
                        std::size_t small_size) {
  static std::vector<std::uint8_t> big(65536 + 1024);
  const auto a = decode(src, big);
  if (a && *a > big.size()) __builtin_trap();
  std::vector<std::uint8_t> small(small_size);
  const auto b = decode(src, small);
  // A smaller output can only fail where the larger one succeeds, never disagree with it.
  if (b && (*b > small.size() || !a || *a != *b)) __builtin_trap();
}

inline int fuzz_decoder(vortle::platform::DecodeFn decode, const std::uint8_t* data,
                        std::size_t size, std::span<const std::uint8_t> seed = {}) {
  decode_both(decode, std::span<const std::uint8_t>(data, size),
              size == 0 ? 0 : data[0] * 4u + (size & 63));
  if (seed.empty()) return 0;
  std::vector<std::uint8_t> s(seed.begin(), seed.end());
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    s[(data[i] | (data[i + 1] << 8)) % s.size()] = data[i + 2];
  }
  if (size % 3 == 1) s.resize(data[size - 1] % (s.size() + 1));
  decode_both(decode, s, size == 0 ? 0 : data[size - 1] * 2u);
  return 0;
}

}  // namespace fuzz
