#include "images/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/entropy.h"
#include "platform/file.h"

namespace vortle::images {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) {
    if (file_name(path).empty()) return std::nullopt;  // "/" itself
    return std::string("/");
  }
  return std::string(parent);
}

namespace {

bool has_dot_component(std::string_view path) {
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> absolute_parent_folder(std::string_view path) {
  const std::optional<std::string> parent = parent_folder(path);
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute && !(parent && has_dot_component(*parent))) return parent;
  // A relative folder, or one with "." or ".." in it, is resolved, so that the test sees the
  // folders the file really lies in.
  const std::string folder(parent.value_or("."));
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  // A folder that cannot be resolved (gone, or not searchable): absolute by text.
  if (absolute) return parent;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return parent;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  if (cwd.back() != '/') cwd += '/';
  return parent_folder(cwd + std::string(path));
}

std::optional<std::string> extension(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::string_view name = file_name(path);
  std::string_view stem = name;
  if (extension(path)) stem = name.substr(0, name.rfind('.'));
  std::string out(path.substr(0, path.size() - name.size()));
  out += stem;
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::string with_file_name(std::string_view path, std::string_view name) {
  std::string out(path.substr(0, path.size() - file_name(path).size()));
  out += name;
  return out;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of an ill-formed sequence counts as one replacement.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= s.size()) break;
      const unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k > need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::expected<std::string, OsError> read_whole_file(const std::string& path) {
  auto f = platform::open(path.c_str(), O_RDONLY);
  if (!f) return std::unexpected(qos::os_error(f.error()));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(qos::os_error(n.error()));
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

std::string random_temp_name(std::string_view ext) {
  const auto uuid = platform::random_uuid();
  if (!uuid) {
    std::fputs("internal error: getentropy failed while naming a temporary file\n", stderr);
    std::abort();
  }
  std::string name = ".vl-";
  for (char c : *uuid) {
    if (c != '-') name += c;
  }
  name += '.';
  name += ext;
  return name;
}

}  // namespace vortle::images
