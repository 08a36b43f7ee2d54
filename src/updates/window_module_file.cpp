/*
 * Clears leftover window modules through one open folder descriptor: matching names are gathered
 * first, then each is ranked against the running version, checked and unlinked relative to that
 * descriptor.
 */
#include "updates/window_module_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "updates/semver.h"

namespace vortle::updates {

int sweep_old_window_modules(const std::filesystem::path& folder,
                             std::string_view running_version) {
  const auto running = parse_semver(running_version);
  // Without its own version the sweep could not tell which module is the program's.
  if (!running) return 0;
  const std::string own = window_module_file_name(running_version);
  platform::UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return 0;
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dir.fd stays
  // open for fstatat and unlinkat.
  if (DIR* d = ::fdopendir(::dup(dir.fd))) {
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != own && window_module_version_of(name)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const std::string& name : names) {
    // A version that does not parse falls through to the file checks and can be removed.
    if (auto version = parse_semver(*window_module_version_of(name));
        version && compare_semver(*version, *running) > 0)
      continue;
    struct stat st {};
    // Not following links makes a symbolic link fail the regular-file test.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace vortle::updates
