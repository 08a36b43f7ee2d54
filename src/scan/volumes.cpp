/*
 * Reads the kernel's mount table and answers which volumes are mounted and which one holds a path.
 * Both public calls go through read_mountinfo, which opens the table anew and has parse_line split
 * each line, dropping those it rejects. getfsstat turns the whole table into records, while statfs
 * takes the read-only state from statvfs and then searches the table for the best matching mount.
 * Once statvfs has succeeded, statfs reports no error: a later failure leaves the two names empty.
 */
#include "scan/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "scan/path_util.h"

namespace vortle::scan {

namespace {

struct MountLine {
  unsigned major = 0, minor = 0;
  std::string mount_point;
  std::string fstype;
  bool read_only = false;
};

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // The first digit stops at 3 because \377 is 255, the largest value of one byte. For \040
      // the sum is 0 * 64 + 4 * 8 + 0 = 32, a space.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    // A backslash without three valid digits after it is kept as an ordinary character.
    out.push_back(s[i]);
  }
  return out;
}

bool parse_line(std::string_view line, MountLine& m) {
  // The views point into `line`, so they are valid only while the caller's string is unchanged.
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  // id parent major:minor root mount-point options [optional...] - fstype source super-options
  if (f.size() < 7) return false;
  const auto colon = f[2].find(':');
  if (colon == std::string_view::npos) return false;
  m.major =
      static_cast<unsigned>(std::strtoul(std::string(f[2].substr(0, colon)).c_str(), nullptr, 10));
  m.minor =
      static_cast<unsigned>(std::strtoul(std::string(f[2].substr(colon + 1)).c_str(), nullptr, 10));
  m.mount_point = unescape(f[4]);
  const std::string_view opts = f[5];
  // Only an "ro" at the head of the list counts, so an option that merely contains those letters
  // does not.
  m.read_only = opts == "ro" || opts.starts_with("ro,");
  // The number of optional fields varies, so the type is found by its place after the "-". A line
  // without that mark, or ending on it, is rejected.
  std::size_t k = 6;
  while (k < f.size() && f[k] != "-") ++k;
  if (k + 1 >= f.size()) return false;
  m.fstype = unescape(f[k + 1]);
  return true;
}

platform::Result<std::vector<MountLine>> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return platform::fail(errno != 0 ? errno : EIO);
  std::vector<MountLine> out;
  std::string line;
  while (std::getline(in, line)) {
    MountLine m;
    if (parse_line(line, m)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

platform::Result<std::vector<StatfsInfo>> getfsstat() {
  auto lines = read_mountinfo();
  if (!lines) return platform::fail(lines.error());
  std::vector<StatfsInfo> out;
  out.reserve(lines->size());
  for (MountLine& m : *lines) {
    out.push_back({m.read_only ? MNT_RDONLY : 0u, std::move(m.fstype), std::move(m.mount_point)});
  }
  return out;
}

platform::Result<StatfsInfo> statfs(const char* path) {
  struct ::statvfs vfs {};
  if (::statvfs(path, &vfs) != 0) return platform::last_error();
  StatfsInfo info;
  if (vfs.f_flag & ST_RDONLY) info.f_flags |= MNT_RDONLY;

  struct ::stat st {};
  char resolved[PATH_MAX];
  if (::stat(path, &st) != 0 || ::realpath(path, resolved) == nullptr) return info;
  auto lines = read_mountinfo();
  if (!lines) return info;
  // The deepest mount point above the path, preferring those of the path's own device (several
  // lines share a device with bind mounts; a later line covers an earlier one at the same place).
  const MountLine* best = nullptr;
  bool best_same_dev = false;
  std::size_t best_depth = 0;
  for (const MountLine& m : *lines) {
    if (!path_starts_with(resolved, m.mount_point)) continue;
    const bool same_dev = major(st.st_dev) == m.major && minor(st.st_dev) == m.minor;
    const std::size_t depth = path_component_count(m.mount_point);
    // A mount on the path's device beats a deeper one on another device; depth decides only
    // between equals. The >= lets a later line win at the same depth.
    if (best == nullptr || (same_dev && !best_same_dev) ||
        (same_dev == best_same_dev && depth >= best_depth)) {
      // `best` points into `lines`, which must stay unchanged until the names are copied below.
      best = &m;
      best_same_dev = same_dev;
      best_depth = depth;
    }
  }
  if (best != nullptr) {
    info.f_fstypename = best->fstype;
    info.f_mntonname = best->mount_point;
  }
  return info;
}

}  // namespace vortle::scan
