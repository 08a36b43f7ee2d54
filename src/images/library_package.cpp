#include "images/library_package.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vortle::images {
namespace {

// A path split into its components: repeated separators, trailing separators and interior "."
// components carry no meaning, so two spellings of one folder share one cache key.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;

  std::string key() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '/';
      out.append(parts[i]);
    }
    return out;
  }
};

Components split_path(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A leading "." of a relative path is kept, as the current folder it names.
    if (!part.empty() && (part != "." || (c.parts.empty() && !c.absolute && i == 0))) {
      c.parts.push_back(part);
    }
    i = j + 1;
  }
  return c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

struct AnswerCache {
  std::mutex lock;
  std::unordered_map<std::string, bool> answers;
};

AnswerCache& cache() {
  static AnswerCache c;
  return c;
}

bool name_rules(const Components& c) {
  const std::string_view name = c.parts.back();
  if (name == "." || name == "..") return false;
  if (name.size() == 7 && ascii_iequal(name, "library")) return true;
  if (name.size() == 6 && ascii_iequal(name, "system") && c.absolute && c.parts.size() == 1) {
    return true;
  }
  const std::string_view ext = folder_name_extension(name);
  if (!ext.empty()) {
    for (std::string_view e : kLibraryPackageExtensions) {
      if (ascii_iequal(ext, e)) return true;
    }
  }
  return false;
}

bool answer_for(const Components& c) {
  const std::string key = c.key();
  {
    AnswerCache& ac = cache();
    std::lock_guard g(ac.lock);
    if (auto it = ac.answers.find(key); it != ac.answers.end()) return it->second;
  }
  bool answer = false;
  // The root (no name) is inside nothing.
  if (!c.parts.empty()) {
    Components parent{c.absolute, {c.parts.begin(), c.parts.end() - 1}};
    if ((parent.absolute || !parent.parts.empty()) && answer_for(parent)) {
      answer = true;
    } else if (name_rules(c)) {
      answer = true;
    } else {
      answer = folder_has_package_flag(key);
    }
  }
  AnswerCache& ac = cache();
  std::lock_guard g(ac.lock);
  if (ac.answers.size() >= kLibraryCacheLimit) ac.answers.clear();
  ac.answers[key] = answer;
  return answer;
}

}  // namespace

std::string_view folder_name_extension(std::string_view name) {
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return ext;
}

bool folder_has_package_flag(std::string_view folder) {
  // No file-system package flag here; a path with a NUL byte is never a package either way.
  (void)folder;
  return false;
}

bool is_in_library_or_package(std::string_view folder) { return answer_for(split_path(folder)); }

std::size_t library_cache_size() {
  AnswerCache& ac = cache();
  std::lock_guard g(ac.lock);
  return ac.answers.size();
}

void clear_library_cache() {
  AnswerCache& ac = cache();
  std::lock_guard g(ac.lock);
  ac.answers.clear();
}

}  // namespace vortle::images
