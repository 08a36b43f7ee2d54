/*
 * Works on paths as text alone, without asking the file system: one function splits a path into
 * components, and the comparisons, prefix tests, parent and file name are built on that split. A
 * second group checks or repairs UTF-8, with one sequence decoder behind both the strict test and
 * the lossy conversion. Components are views into the caller's bytes, so that text must outlive
 * them. ".." stays an ordinary component, so callers that need it resolved must do so beforehand.
 */
#include "scan/path_util.h"

namespace vortle::scan {

// "/a//./b/" gives "/", "a", "b", while "./a" gives ".", "a".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // A leading "." of a relative path is a component of its own; elsewhere it is dropped.
    if (!c.empty() && (c != "." || i == 0)) out.push_back(c);
    // Without a further slash j is the size, so i goes one past it and the loop ends.
    i = j + 1;
  }
  return out;
}

namespace {

// The component "/" can only be the first. It leaves a slash at the end of `out`, so the next
// component adds none: "/", "a", "b" become "/a/b". Starting at `from` > 0 leaves the root out and
// gives a relative path.
std::string join_components(const std::vector<std::string_view>& cs, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < cs.size(); ++k) {
    if (cs[k] == "/") {
      out.assign(1, '/');  // (assigning the literal trips a false -Wrestrict in g++ 12)
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(cs[k]);
  }
  return out;
}

}  // namespace

std::string normal_path(std::string_view path) { return join_components(path_components(path), 0); }

bool path_equal(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  if (q.size() > p.size()) return false;
  for (std::size_t k = 0; k < q.size(); ++k) {
    if (p[k] != q[k]) return false;
  }
  return true;
}

// "/a/b/c" without "/a" leaves "b/c". `rest` is written only on success.
bool path_strip_prefix(std::string_view path, std::string_view prefix, std::string& rest) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  if (q.size() > p.size()) return false;
  for (std::size_t k = 0; k < q.size(); ++k) {
    if (p[k] != q[k]) return false;
  }
  rest = join_components(p, q.size());
  return true;
}

std::size_t path_component_count(std::string_view path) { return path_components(path).size(); }

// The parent of "/a" is "/". On false `parent` keeps its old value.
bool path_parent(std::string_view path, std::string& parent) {
  auto cs = path_components(path);
  if (cs.size() < 2) return false;
  cs.pop_back();
  parent = join_components(cs, 0);
  return true;
}

std::string_view path_file_name(std::string_view path) {
  auto cs = path_components(path);
  if (cs.empty() || cs.back() == "/") return {};
  return cs.back();
}

// Nothing is normalised here: an empty `tail` leaves "/a/" for the base "/a", and repeated slashes
// stay.
std::string path_join(std::string_view base, std::string_view tail) {
  if (!tail.empty() && tail[0] == '/') return std::string(tail);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(tail);
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the number of bytes that
// form the maximal ill-formed subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // The bounds of the second byte only; some lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    // A smaller second byte would spell a character that fits in two bytes (an overlong form).
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    // Keeps out the surrogates, U+D800 to U+DFFF.
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    // Nothing above U+10FFFF is valid.
    need = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted, as it may start a sequence of its own: in E2 82 41, k is
    // 2 at the 41, so the first two bytes are bad and "A" survives.
    if (c < lo || c > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1 here, so the loop always moves on.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vortle::scan
