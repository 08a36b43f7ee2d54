// The window's module lies beside the program under a name that carries its version
// ("vortle-window-1.0.4.so"): an update moves the new program's module in beside the running
// program's own, which it does not disturb, and a program never opens a module of another
// version that happens to be there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vortle::updates {

inline constexpr std::string_view kWindowModulePrefix = "vortle-window-";
inline constexpr std::string_view kWindowModuleSuffix = ".so";

// The module's file name for the program of `version` (a leading "v" is not part of it, as a
// build's version never has one).
inline std::string window_module_file_name(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string name(kWindowModulePrefix);
  name += version;
  name += kWindowModuleSuffix;
  return name;
}

// The part between "vortle-window-" and ".so" of a name of that form (any version, even an
// empty or malformed one), or nothing for another name.
inline std::optional<std::string_view> window_module_version_of(std::string_view name) {
  if (name.size() < kWindowModulePrefix.size() + kWindowModuleSuffix.size() ||
      !name.starts_with(kWindowModulePrefix) || !name.ends_with(kWindowModuleSuffix))
    return std::nullopt;
  name.remove_prefix(kWindowModulePrefix.size());
  name.remove_suffix(kWindowModuleSuffix.size());
  return name;
}

// Removes the modules of other versions that updates left in `folder`, the program's folder:
// files named "vortle-window-*.so" that are regular files of this user, except the one of
// `running_version` and those of versions ranking above it (an install under way, or a newer
// program about to start, needs them). Answers how many were removed.
int sweep_old_window_modules(const std::filesystem::path& folder, std::string_view running_version);

}  // namespace vortle::updates
