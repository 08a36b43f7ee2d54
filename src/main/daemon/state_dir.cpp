/*
 * Walks an absolute path from "/" one component at a time, making each folder when it is missing,
 * opening it without following a link and checking it before the next name is looked up below it.
 * The descriptor that passed the last check moves into a StateDir, which closes it in the end. The
 * staging folder is then made and checked in the same manner below that descriptor, so the state
 * folder has to be opened first.
 */
#include "main/daemon/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brimfold/src/error.h"
#include "platform/unique_fd.h"

namespace vortle::daemon {

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string state_dir_setting() {
  if (const char* set = std::getenv(kStateDirVariable); set != nullptr && *set != '\0') return set;
  return ::geteuid() == 0 ? kDefaultStateDir : std::string();
}

namespace {

using Fd = platform::UniqueFd;

// Why the folder open at `fd` is not fit to hold root's state, or nothing.
std::optional<std::string> unfit(int fd, bool last) {
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return brimfold::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  const uid_t me = ::geteuid();
  // Root may own the folders on the way, but the last one must belong to the daemon's own user:
  // for uid 1000, a parent owned by uid 0 passes and a last folder owned by uid 0 is refused.
  if (st.st_uid != me && (last || st.st_uid != 0))
    return "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(me);
  // Mode 0755 passes and 0775 does not; the sticky bit makes no difference, so a folder with mode
  // 1777 is refused anywhere on the way.
  if ((st.st_mode & 0022) != 0) return std::string("can be written by group or others");
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<const StateDir>, std::string> open_state_dir(
    const std::string& path) {
  auto refuse = [&](const std::string& what) {
    return std::unexpected("Refusing the helper's state folder " + path + ": " + what + "\n");
  };
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");
  if (path.find('\0') != std::string::npos) return refuse(brimfold::os_error_text(EINVAL));
  std::vector<std::string> parts;
  // Empty parts and "." are dropped, so "/a//b/./c/" gives a, b, c.
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return refuse("the path is not canonical");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return refuse("the root folder cannot hold it");

  Fd dir;
  dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return refuse("/: " + brimfold::os_error_text(errno));
  if (auto why = unfit(dir.fd, false)) return refuse("/ " + *why);
  std::string shown;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const char* name = parts[i].c_str();
    shown += "/" + parts[i];
    // An existing name is no failure here: the open and the checks below decide whether what holds
    // it will do.
    if (::mkdirat(dir.fd, name, last ? 0700 : 0755) != 0 && errno != EEXIST)
      return refuse(shown + ": " + brimfold::os_error_text(errno));
    // Never through a link: what is checked is what is kept open.
    const int next = ::openat(dir.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return refuse(shown + " is a link or not a folder");
      return refuse(shown + ": " + brimfold::os_error_text(errno));
    }
    Fd opened;
    opened.reset(next);
    if (auto why = unfit(opened.fd, last)) return refuse(shown + " " + *why);
    if (last) {
      // Ours and closed to others' writes, but perhaps readable: the record names users'
      // folders, so it is made private (through the checked parent, which nobody else can change).
      struct ::stat st;
      if (::fstat(opened.fd, &st) != 0)
        return refuse(shown + ": " + brimfold::os_error_text(errno));
      // Changed by name because fchmod does not work on an O_PATH descriptor. The mask only takes
      // rights away: 0755 becomes 0700, and 0550 becomes 0500.
      if ((st.st_mode & 0077) != 0 && ::fchmodat(dir.fd, name, st.st_mode & 0700, 0) != 0)
        return refuse(shown + ": " + brimfold::os_error_text(errno));
    }
    // The folder just checked becomes the parent for the next component.
    std::swap(dir.fd, opened.fd);
  }
  const int fd = std::exchange(dir.fd, -1);
  return std::make_shared<const StateDir>(fd, path);
}

std::expected<std::string, std::string> open_staging_folder(const StateDir& state) {
  const std::string path = state.path() + "/staging";
  auto refuse = [&](const std::string& what) {
    return std::unexpected("Refusing the helper's staging folder " + path + ": " + what + "\n");
  };
  // Made below the open descriptor, not through the path, so it lands in the folder that was
  // checked even if the path has come to lead elsewhere.
  if (::mkdirat(state.fd(), "staging", 0700) != 0 && errno != EEXIST)
    return refuse(brimfold::os_error_text(errno));
  Fd opened;
  opened.reset(::openat(state.fd(), "staging", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return refuse("is a link or not a folder");
    return refuse(brimfold::os_error_text(errno));
  }
  if (auto why = unfit(opened.fd, true)) return refuse(*why);
  struct ::stat st;
  if (::fstat(opened.fd, &st) != 0) return refuse(brimfold::os_error_text(errno));
  if ((st.st_mode & 0077) != 0 && ::fchmodat(state.fd(), "staging", st.st_mode & 0700, 0) != 0)
    return refuse(brimfold::os_error_text(errno));
  return path;
}

}  // namespace vortle::daemon
