/*
 * Walks an absolute path down from the root folder, holding one folder descriptor at a time, and
 * ends with the last folder open beside the name of the final component. The text is judged first,
 * then the folders on the way, then the file and the folder that holds it. strict_path_refusal
 * makes the same walk but keeps only the reason, so nothing stays open after it.
 */
#include "main/daemon/path_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "brimfold/src/error.h"
#include "platform/stat.h"

namespace vortle::daemon {
namespace {

// Splits on slashes and drops empty and "." parts: "/a//./b/" gives {a, b}. ".." is kept for the
// caller to judge. The views point into the caller's text, which must outlive them.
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

}  // namespace

bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

PinnedFile::PinnedFile(PinnedFile&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), name_(std::move(other.name_)) {}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept {
  if (this != &other) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

PinnedFile::~PinnedFile() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::expected<PinnedFile, std::string> strict_path_check(const std::string& path) {
  constexpr const char* kNotCanonical = "the path goes through a symlink or is not canonical";
  if (path.empty() || path.front() != '/') return std::unexpected("not an absolute path");
  // The system calls take C strings and would stop at an embedded NUL, testing a shorter path than
  // the one given.
  if (path.find('\0') != std::string::npos) return std::unexpected(brimfold::os_error_text(EINVAL));
  const auto parts = components(path);
  for (const std::string_view part : parts)
    if (part == "..") return std::unexpected(kNotCanonical);
  // Paths such as "/" or "/./" leave no component to serve as the file's name, and parts.back()
  // below needs one.
  if (parts.empty()) return std::unexpected("not a regular file with a single link");

  // One real folder at a time, never through a link: what is checked below is what is kept.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(brimfold::os_error_text(errno));
  // The descriptor is owned from here on, so the early returns below close it. The name is already
  // the final component, although the folder is still the root.
  PinnedFile folder(fd, std::string(parts.back()));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    struct ::stat st;
    if (::fstatat(folder.folder_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(brimfold::os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(kNotCanonical);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(brimfold::os_error_text(ENOTDIR));
    const int next =
        ::openat(folder.folder_fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Replaced by a link or something else since the look.
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(kNotCanonical);
      return std::unexpected(brimfold::os_error_text(errno));
    }
    // The next folder is opened relative to the current one before this assignment closes the
    // current one; the name is copied along unchanged.
    folder = PinnedFile(next, folder.name());
  }

  struct ::stat st;
  if (::fstatat(folder.folder_fd(), folder.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(brimfold::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(kNotCanonical);
  // A second hard link would let the same file be reached through another folder, which this test
  // never sees.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected("not a regular file with a single link");
  struct ::stat dir;
  if (::fstat(folder.folder_fd(), &dir) != 0)
    return std::unexpected(brimfold::os_error_text(errno));
  // The mask 0022 covers write permission for group and others: mode 0755 passes, 0775 leaves 0020
  // and is refused.
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != 0 || (dir.st_mode & 0022) != 0)
    return std::unexpected("its folder can be written by someone other than root");
  return folder;
}

std::optional<std::string> strict_path_refusal(const std::string& path) {
  auto pinned = strict_path_check(path);
  if (pinned) return std::nullopt;
  return pinned.error();
}

}  // namespace vortle::daemon
