#include "main/daemon/path_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "brimfold/src/error.h"
#include "platform/stat.h"

namespace vortle::daemon {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::optional<std::string> strict_path_refusal(const std::string& path) {
  if (path.empty() || path.front() != '/') return "not an absolute path";
  if (path.find('\0') != std::string::npos) return brimfold::os_error_text(EINVAL);

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return brimfold::os_error_text(errno);
  if (!same_components(resolved.get(), path))
    return "the path goes through a symlink or is not canonical";

  auto st = platform::lstat(path.c_str());
  if (!st) return brimfold::os_error_text(st.error());
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return "not a regular file with a single link";

  const auto parts = components(path);
  if (parts.empty()) return "its folder can be written by someone other than root";
  const std::string parent = joined(parts, parts.size() - 1);
  auto folder = platform::lstat(parent.c_str());
  if (!folder) return brimfold::os_error_text(folder.error());
  if (!S_ISDIR(folder->st_mode) || folder->st_uid != 0 || (folder->st_mode & 0022) != 0)
    return "its folder can be written by someone other than root";
  return std::nullopt;
}

}  // namespace vortle::daemon
