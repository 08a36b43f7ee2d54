/*
 * Derives the data and log folders from the environment; an XDG variable that is unset, empty or
 * not an absolute path gives way to a folder below the home directory.
 */
#include <cstdlib>

#include "lib/shell/shell.h"

namespace vortle::app {

namespace {

std::filesystem::path xdg_home(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  // `fallback` must be relative, since joining an absolute path would discard the home part.
  return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / fallback;
}

}  // namespace

AppPaths default_app_paths(const std::string& identifier) {
  return AppPaths{
      .data_dir = xdg_home("XDG_DATA_HOME", ".local/share") / identifier,
      .log_dir = xdg_home("XDG_STATE_HOME", ".local/state") / identifier / "logs",
  };
}

}  // namespace vortle::app
