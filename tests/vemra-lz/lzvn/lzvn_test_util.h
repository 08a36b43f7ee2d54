#pragma once
// Helpers of the LZVN encoder tests: encoding at a level, decoding through the
// kernel decoder, and test inputs.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decoders.h"
#include "vemra-lz/lzvn/lzvn.h"

namespace lzvn_test {

using Bytes = std::vector<uint8_t>;

inline vemralzvn_params params_at(int level) {
  vemralzvn_params p{};
  vemralzvn_params_for_level(level, &p);
  return p;
}

// One scratch area for the encodes of a test thread, grown as needed: the
// optimal levels need about 10 MiB, too slow to allocate per call under the
// sanitizers.
inline std::vector<uint64_t>& shared_scratch(const vemralzvn_params& p) {
  thread_local std::vector<uint64_t> scratch;
  const size_t words = (vemralzvn_scratch_size(&p) + 7) / 8;
  if (scratch.size() < words) scratch.resize(words);
  return scratch;
}

// Encodes with `p` into a buffer of `capacity` bytes (the bound when absent).
// The result is cut to the written length; std::nullopt stands for a written
// size of 0.
inline std::optional<Bytes> encode_with(const vemralzvn_params& p, const Bytes& src,
                                        std::optional<uint64_t> capacity = std::nullopt) {
  Bytes dst(capacity.value_or(vemralzvn_encode_bound(src.size())));
  std::vector<uint64_t>& scratch = shared_scratch(p);
  const uint64_t n = vemralzvn_encode_buffer_advanced(
      dst.data(), dst.size(), src.data(), src.size(), scratch.data(), scratch.size() * 8, &p);
  if (n == 0) return std::nullopt;
  dst.resize(n);
  return dst;
}

inline std::optional<Bytes> encode_at(int level, const Bytes& src,
                                      std::optional<uint64_t> capacity = std::nullopt) {
  return encode_with(params_at(level), src, capacity);
}

// Decodes a stream of `expected_size` bytes; nullopt when the decoder refuses.
inline std::optional<Bytes> decode(const Bytes& stream, size_t expected_size) {
  Bytes out(expected_size + 64);
  const auto n = vortle::platform::decode_lzvn(stream, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes end_marker() { return Bytes{0x06, 0, 0, 0, 0, 0, 0, 0}; }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace lzvn_test
