// The strict test of a path that an administrator asks the daemon to work on as root: no links on
// the way, one regular file with a single link, in a folder only root can change.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vortle::daemon {

// The file a strict test let through, pinned: its folder's descriptor, opened during the test by
// walking the path one real folder at a time, and its name there. Every later step works
// through the descriptor, so a folder swapped on the way after the test changes nothing.
class PinnedFile {
 public:
  PinnedFile(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  PinnedFile(PinnedFile&& other) noexcept;
  PinnedFile& operator=(PinnedFile&& other) noexcept;
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;
  ~PinnedFile();
  int folder_fd() const { return folder_fd_; }
  const std::string& name() const { return name_; }

 private:
  int folder_fd_ = -1;
  std::string name_;
};

// The strict test, keeping what it checked: the pinned file, or the reason it is refused (the
// same reasons as strict_path_refusal).
std::expected<PinnedFile, std::string> strict_path_check(const std::string& path);

// The reason the path is refused, or nothing when it passes:
// "not an absolute path", "the path goes through a symlink or is not canonical",
// "not a regular file with a single link", "its folder can be written by someone other than
// root", or the text of the OS error that stopped the test.
std::optional<std::string> strict_path_refusal(const std::string& path);

// Whether two absolute paths name the same components: repeated slashes, a trailing slash and
// "." components do not count; every other difference does.
bool same_components(std::string_view a, std::string_view b);

}  // namespace vortle::daemon
