// The firmlink table of a split system volume: the places users see (/Applications, /Users, ...)
// and where they really are under the data volume. Without a mounted data volume there is no
// table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortle::scan {

inline constexpr std::string_view kDataVolumeBase = "/System/Volumes/Data";
inline constexpr const char* kFirmlinksFile = "/usr/share/firmlinks";

struct FirmlinkEntry {
  std::string visible;  // as users see it, e.g. /Applications
  std::string data;     // the same place under the base
};

struct Firmlinks {
  std::string base{kDataVolumeBase};
  // Most path components of `visible` first; equal counts keep the file's order.
  std::vector<FirmlinkEntry> entries;
};

// Lines "visible<TAB>data"; `data` is taken relative to `base` unless it begins with "/".
std::vector<FirmlinkEntry> parse_firmlinks(std::string_view text,
                                           std::string_view base = kDataVolumeBase);

// The table for a mount table: none unless the data-volume base is mounted; then the parsed
// file, or no entries when it cannot be read or is not UTF-8.
std::optional<Firmlinks> load_firmlinks(const std::vector<std::string>& mount_points,
                                        const char* file = kFirmlinksFile);

// The same place in data-volume form: the first entry whose `visible` is a prefix of the path,
// with `visible` replaced by `data`; the path unchanged when none matches.
std::string data_volume_form(const Firmlinks& table, std::string_view path);

// The reverse, for showing paths: the entry whose `data` leaves the fewest components (the
// earlier one on a tie) gives `visible` joined with the rest. Unchanged without a table or match.
std::string display_path(const Firmlinks* table, std::string_view path);

}  // namespace vortle::scan
