#include "images/library_check.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "images/paths.h"

namespace vortle::images {

namespace {

constexpr std::array<std::string_view, 31> kPackageExtensions = {
    "photoslibrary", "photolibrary",  "migratedphotolibrary",
    "aplibrary",     "lrlibrary",     "lrdata",
    "fcpbundle",     "imovielibrary", "tvlibrary",
    "musiclibrary",  "logicx",        "band",
    "rtfd",          "pages",         "numbers",
    "key",           "scriv",         "graffle",
    "dtbase2",       "app",           "appex",
    "bundle",        "framework",     "plugin",
    "kext",          "xpc",           "component",
    "prefpane",      "saver",         "qlgenerator",
    "mdimporter"};

constexpr std::size_t kCacheLimit = 100'000;

// Components of a path, so that "a//b/" and "a/b" are one key. A leading "/" is kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      if (c != "." || out.empty()) out.push_back(c);  // "a/./b" is "a/b"
    }
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) {
    if (!s.empty() && s.back() != '/') s += '/';
    s += parts[k];
  }
  return s;
}

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, bool> answers;
};

Cache& cache() {
  static Cache c;
  return c;
}

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

bool name_rules(const std::vector<std::string_view>& parts) {
  const std::string_view name = parts.back();
  if (name == "/" || name == "." || name == "..") return false;
  if (equals_ignore_ascii_case(name, "library")) return true;
  if (equals_ignore_ascii_case(name, "system") && parts.size() == 2 && parts[0] == "/") return true;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return false;
  for (auto e : kPackageExtensions) {
    if (equals_ignore_ascii_case(ext, e)) return true;
  }
  return false;
}

bool answer(const std::vector<std::string_view>& parts, std::size_t n) {
  if (n == 0) return false;
  const std::string key = join(parts, n);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
  }
  std::vector<std::string_view> mine(parts.begin(), parts.begin() + static_cast<long>(n));
  const bool yes = (n > 1 && answer(parts, n - 1)) || name_rules(mine);
  std::lock_guard lock(c.mu);
  if (c.answers.size() >= kCacheLimit) c.answers.clear();
  c.answers[key] = yes;
  return yes;
}

}  // namespace

bool in_library_or_package(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return false;
  const auto parts = components(folder);
  return answer(parts, parts.size());
}

}  // namespace vortle::images
