// What the benchmarks share: wall-clock timing and the reading of their command lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace bench
