// The daemon's own folder for what it keeps between runs (the record of the folders where
// operations staged). It lies outside the shared /tmp, where any user could take a name first,
// and it is made and checked one component at a time at start: every folder on the way belongs
// to root (or to the daemon's own user) and is not a link, none can be written by group or
// others, and the folder itself is private.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace vortle::daemon {

// The environment variable that names the folder instead of the default (for tests and for
// machines whose /var/lib is elsewhere).
inline constexpr const char* kStateDirVariable = "VORTLE_STATE_DIR";
inline constexpr const char* kDefaultStateDir = "/var/lib/vortle";

// The folder, open for the daemon's life; files in it are reached through `fd()` only.
class StateDir {
 public:
  StateDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The setting: the variable when set and not empty, else the default; empty for a daemon
// without root's rights and without the variable, which keeps no state.
std::string state_dir_setting();

// Makes what is missing of `path` (folders on the way 0755, the last one 0700) and checks every
// component. The failure is the message for standard error (with its newline).
std::expected<std::shared_ptr<const StateDir>, std::string> open_state_dir(const std::string& path);

// The folder in it where root stages its own clones ("staging", private, made when missing), so
// that none of root's work goes through a name any user could take first in /tmp. The failure
// is the message for standard error (with its newline).
std::expected<std::string, std::string> open_staging_folder(const StateDir& state);

}  // namespace vortle::daemon
