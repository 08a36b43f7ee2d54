#include "scan/home.h"

#include <cstdlib>

#include "scan/path_util.h"

namespace vortle::scan {

std::string expand_home_path(std::string_view path) {
  if (path.size() <= 1 || !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::string(path);
  // "~//x" stays under the home folder rather than jumping to /x.
  std::string_view rest = path.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return path_join(home, rest);
}

}  // namespace vortle::scan
