// Test inputs and helpers shared by the engine core tests.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "format/format.h"
#include "brimfold/src/records.h"
#include "platform/decoders/decoders.h"

namespace vortle::brimfold::testing {

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// on each run, and a failure can be repeated.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Word soup: compressible like text, but not trivially.
inline std::vector<std::uint8_t> text_bytes(std::size_t n, std::uint32_t seed = 7) {
  static const char* words[] = {"engine ", "chunk ",  "fork ",   "table ", "the ",  "of ",
                                "stored ", "budget ", "batch ",  "probe ", "zlib ", "level ",
                                "\n",      "file, ",  "offset ", "64 ",    "KiB. ", "clone "};
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v;
  // The loop stops at the first size of n or more and the longest word has 7 bytes, so it
  // overshoots by at most 6 and the buffer never grows.
  v.reserve(n + 16);
  while (v.size() < n) {
    const std::string w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

inline std::vector<std::uint8_t> periodic_bytes(std::size_t n, std::size_t period = 13) {
  std::vector<std::uint8_t> v(n);
  // With the default period the values run 1, 38, 75 and so on, wrapping at 256: index 7 gives
  // 260, stored as 4. The period must not be zero.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i % period) * 37 + 1);
  return v;
}

// The platform decoder of an algorithm's family.
inline platform::DecodeFn decoder_for(Algorithm a) {
  // The tag must belong to a known family, since the result is dereferenced unchecked.
  switch (*format::family_of_tag(a.tag_byte())) {
    case format::Family::Zlib:
      return platform::decode_zlib;
    case format::Family::Lzvn:
      return platform::decode_lzvn;
    case format::Family::Lzfse:
      return platform::decode_lzfse;
    case format::Family::Lzbitmap:
      return platform::decode_lzbitmap;
    case format::Family::Lz4:
      return platform::decode_lz4_framed;
    case format::Family::Stored:
      // Stored data has no decoder; decode_stored turns this null into an empty result.
      return nullptr;
  }
  return nullptr;
}

// Decodes one stored chunk (encoding, or marker and raw bytes) of `n` original bytes.
inline std::optional<std::vector<std::uint8_t>> decode_stored(Algorithm a,
                                                              std::span<const std::uint8_t> stored,
                                                              std::size_t n) {
  // Both tests are needed, as an encoding could also be n + 1 bytes long. The length goes first,
  // so that the marker is read only when there is a byte to read.
  if (stored.size() == n + 1 && stored[0] == *format::raw_chunk_marker(a.tag_byte())) {
    return std::vector<std::uint8_t>(stored.begin() + 1, stored.end());
  }
  auto fn = decoder_for(a);
  if (fn == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  auto r = fn(stored, out);
  // A decoder that succeeds with fewer bytes than n counts as a failure, so a short result never
  // passes for the whole chunk.
  if (!r || *r != n) return std::nullopt;
  return out;
}

}  // namespace vortle::brimfold::testing
