// The seeded generator behind every random choice of an estimate (SplitMix64), so that the same
// files offered in the same order give the same sample.
#pragma once

#include <cstdint>

namespace vortle::estimate {

inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ULL;

// The output function without the state step.
constexpr std::uint64_t splitmix_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Advances `state` and answers the next output.
constexpr std::uint64_t splitmix_next(std::uint64_t& state) {
  state += kSplitMixGamma;
  return splitmix_mix(state);
}

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}
  constexpr std::uint64_t next() { return splitmix_next(state_); }
  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace vortle::estimate
