// What the benchmarks share: wall-clock timing and the reading of their command lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The value after the option at argv[i], moving i onto it; an option at the end of the line
// ends the program with status 2.
inline std::string option_value(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", argv[i]);
    std::exit(2);
  }
  return argv[++i];
}

// A comma-separated list of levels ("1,7,9").
inline std::vector<int> parse_levels(const std::string& text) {
  std::vector<int> out;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t q = text.find(',', p);
    if (q == std::string::npos) q = text.size();
    out.push_back(std::atoi(text.substr(p, q - p).c_str()));
    p = q + 1;
  }
  return out;
}

// A byte count as every benchmark takes it: a whole or decimal number with an optional K, M or G
// (binary multiples, either case): "1000000", "32M", "1.5G". Anything else, or a count beyond 64
// bits, is nothing.
inline std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t i = 0;
  std::uint64_t whole = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (__builtin_mul_overflow(whole, 10u, &whole) ||
        __builtin_add_overflow(whole, static_cast<unsigned>(text[i] - '0'), &whole))
      return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  // The fraction as a numerator over a power of ten; nine digits are finer than a byte of a G.
  std::uint64_t numerator = 0, denominator = 1;
  if (i < text.size() && text[i] == '.') {
    const std::size_t first = ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - first >= 9) continue;
      numerator = numerator * 10 + static_cast<unsigned>(text[i] - '0');
      denominator *= 10;
    }
    if (i == first) return std::nullopt;
  }
  std::uint64_t unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
      case 'k':
        unit = 1ull << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ull << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ull << 30;
        break;
      default:
        return std::nullopt;
    }
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(whole, unit, &bytes)) return std::nullopt;
  // numerator < 10^9 < 2^30 and unit <= 2^30: the product fits in 64 bits.
  if (__builtin_add_overflow(bytes, numerator * unit / denominator, &bytes)) return std::nullopt;
  return bytes;
}

// The size after the option at argv[i], as parse_size reads it; a value it cannot read ends the
// program with status 2.
inline std::uint64_t size_option(int argc, char** argv, int& i) {
  const char* option = argv[i];
  const std::string text = option_value(argc, argv, i);
  const auto bytes = parse_size(text);
  if (!bytes) {
    std::fprintf(stderr, "%s takes a byte count such as 1000000, 512K, 32M or 1.5G, not %s\n",
                 option, text.c_str());
    std::exit(2);
  }
  return *bytes;
}

}  // namespace bench
