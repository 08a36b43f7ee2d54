/*
 * Finds the program's own path and walks up from a path to the enclosing app bundle, judging by
 * names alone.
 */
#include "lib/app/app_management.h"

#include <system_error>

namespace vortle::app {

std::filesystem::path program_path(const AppHandle& app) {
  if (!app.executable.empty()) return app.executable;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::optional<std::filesystem::path> find_bundle_path(const std::filesystem::path& executable) {
  // For "/opt/Foo.app/bin/foo" the walk stops at "/opt/Foo.app"; a folder named just ".app" does
  // not count.
  for (std::filesystem::path p = executable;; p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (!name.empty() && name != "." && name != "..") {
      const auto dot = name.rfind('.');
      if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return p;
    }
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
  }
}

}  // namespace vortle::app
