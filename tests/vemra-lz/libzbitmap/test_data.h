// Inputs shared by the LZBITMAP encoder tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// Random bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Data with structure at many periods: random stretches, copies from earlier at random distances
// (some far, some near, some above 255) with scattered changes, and short repeating patterns.
inline std::vector<std::uint8_t> mixed_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v;
  v.reserve(n);
  const std::uint32_t alphabet = 4 + rng() % 200;
  while (v.size() < n) {
    const std::uint32_t kind = rng() % 8;
    const std::size_t len = 1 + rng() % 300;
    if (kind == 0 || v.size() < 64) {
      for (std::size_t k = 0; k < len; ++k)
        v.push_back(static_cast<std::uint8_t>(rng() % alphabet));
    } else if (kind <= 5) {
      const std::uint32_t far = kind == 1 ? 70000 : (kind == 2 ? 600 : 64);
      const std::size_t dist = 1 + rng() % std::min<std::size_t>(far, v.size());
      const std::uint32_t noise = rng() % 4;
      for (std::size_t k = 0; k < len; ++k) {
        std::uint8_t b = v[v.size() - dist];
        if (noise != 0 && rng() % (8 * noise) == 0) b = static_cast<std::uint8_t>(rng());
        v.push_back(b);
      }
    } else {
      const std::uint32_t period = 1 + rng() % 40;
      std::vector<std::uint8_t> pat(period);
      for (auto& b : pat) b = static_cast<std::uint8_t>(rng() % alphabet);
      for (std::size_t k = 0; k < len; ++k) v.push_back(pat[k % period]);
    }
  }
  v.resize(n);
  return v;
}
