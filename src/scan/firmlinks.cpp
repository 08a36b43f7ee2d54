/*
 * Translates paths between their visible form and their place under the data volume's base. The
 * table is read from a tab-separated text once that volume is found among the mount points, then
 * serves both directions: data_volume_form maps visible to data, display_path maps back. A path
 * that matches no entry comes back unchanged.
 */
#include "scan/firmlinks.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "scan/path_util.h"

namespace vortle::scan {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<FirmlinkEntry> parse_firmlinks(std::string_view text, std::string_view base) {
  std::vector<FirmlinkEntry> out;
  std::size_t i = 0;
  // With `<=`, a last line without a newline is still read: j becomes text.size(), and i = j + 1
  // then ends the loop.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    i = j + 1;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view visible = trim(line.substr(0, tab));
    const std::string_view data = trim(line.substr(tab + 1));
    if (visible.empty() || visible[0] != '/') continue;
    out.push_back({std::string(visible), path_join(base, data)});
  }
  // Deepest visible path first, since data_volume_form takes the first match: "/a/b" must be tried
  // before "/a". Entries of equal depth keep their order in the text.
  std::stable_sort(out.begin(), out.end(), [](const FirmlinkEntry& a, const FirmlinkEntry& b) {
    return path_component_count(a.visible) > path_component_count(b.visible);
  });
  return out;
}

std::optional<Firmlinks> load_firmlinks(const std::vector<std::string>& mount_points,
                                        const char* file) {
  const bool mounted =
      std::any_of(mount_points.begin(), mount_points.end(),
                  [](const std::string& m) { return path_equal(m, kDataVolumeBase); });
  if (!mounted) return std::nullopt;
  Firmlinks table;
  std::ifstream in(file, std::ios::binary);
  // An unreadable or non-UTF-8 file gives an empty table, not nullopt, which is kept for an
  // unmounted data volume.
  if (!in) return table;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return table;
  table.entries = parse_firmlinks(text, table.base);
  return table;
}

std::string data_volume_form(const Firmlinks& table, std::string_view path) {
  std::string rest;
  for (const FirmlinkEntry& e : table.entries) {
    if (path_strip_prefix(path, e.visible, rest)) {
      return rest.empty() ? e.data : path_join(e.data, rest);
    }
  }
  return std::string(path);
}

std::string display_path(const Firmlinks* table, std::string_view path) {
  if (table == nullptr || table->entries.empty()) return std::string(path);
  const FirmlinkEntry* best = nullptr;
  std::string best_rest;
  std::size_t best_count = 0;
  std::string rest;
  // The order follows visible depth, not data depth, so every entry is tried. The shortest
  // remainder marks the deepest data prefix: remainder "c" (1) beats "b/c" (2). On a tie the
  // earlier entry stays.
  for (const FirmlinkEntry& e : table->entries) {
    if (!path_strip_prefix(path, e.data, rest)) continue;
    const std::size_t count = path_component_count(rest);
    if (best == nullptr || count < best_count) {
      best = &e;
      best_count = count;
      best_rest = rest;
    }
  }
  if (best == nullptr) return std::string(path);
  return best_rest.empty() ? best->visible : path_join(best->visible, best_rest);
}

}  // namespace vortle::scan
