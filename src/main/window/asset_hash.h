// The hash of the embedded asset table, shared by the build-time generator and the lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace vortle::window {

// FNV-1a over the key, started from a seed-dependent basis; the generator searches the seed.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

}  // namespace vortle::window
