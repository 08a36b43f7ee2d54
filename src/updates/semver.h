// Semantic versions, compared by precedence (build metadata ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortle::updates {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// Accepts "1.2.3", "v1.2.3", "1.2.3-rc.1+build"; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 as a is lower, equal or higher than b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vortle::updates
