/*
 * Turns a leading "~/" into a home folder and hands back any other text as it came. Both public
 * functions apply the same prefix test and the same join; the one for roots has a second source,
 * the user database, which it asks only when HOME is unusable.
 */
#include "scan/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "scan/path_util.h"

namespace vortle::scan {

namespace {

bool usable_home(const char* home) {
  return home != nullptr && *home != '\0' && is_valid_utf8(home);
}

// Needs a path that begins with "~/", which both callers have checked. "~/" alone gives the home
// folder with a trailing slash.
std::string join_home(std::string_view home, std::string_view path) {
  // "~//x" stays under the home folder rather than jumping to /x.
  std::string_view rest = path.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return path_join(home, rest);
}

std::optional<std::string> account_home_folder() {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it answers 0 and leaves `found` null, so
  // both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || !usable_home(pw.pw_dir)) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text must be copied before the function returns.
  return std::string(pw.pw_dir);
}

}  // namespace

std::string expand_home_path(std::string_view path) {
  if (path.size() <= 1 || !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (!usable_home(home)) return std::string(path);
  return join_home(home, path);
}

std::string expand_root_home_path(std::string_view path) {
  if (path.size() <= 1 || !path.starts_with("~/")) return std::string(path);
  if (const char* home = std::getenv("HOME"); usable_home(home)) return join_home(home, path);
  if (auto account = account_home_folder()) return join_home(*account, path);
  return std::string(path);
}

}  // namespace vortle::scan
