// Rounding and conversion rules of the estimate's byte figures: computed in doubles, rounded to
// the nearest integer with halves away from zero, converted to unsigned 64-bit with saturation.
#pragma once

#include <cmath>
#include <cstdint>

namespace vortle::estimate {

// The nearest integer, halves away from zero (NaN and infinities pass through).
inline double round_half_away(double x) { return std::round(x); }

// Truncates toward zero; NaN and negative values give 0, 2^64 and above give 2^64 - 1.
inline std::uint64_t sat_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// sat(nearest(x)).
inline std::uint64_t nearest_u64(double x) { return sat_u64(round_half_away(x)); }

}  // namespace vortle::estimate
