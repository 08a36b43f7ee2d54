// The staging folder of an install, beside the installed program: made and locked by the install,
// removed when it ends, also when the process is stopped by SIGTERM, SIGINT or SIGHUP, and swept
// by the next start or install when the process was killed outright.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vortle::updates {

// Folders of the form ".vortle-update-*" in `folder` that are ours (a real folder, owned by this
// user) and that no running install holds (its lock is free) are removed, through the descriptor
// that was checked: links are not followed, other mounts not entered, and an entry swapped in
// meanwhile is left. Answers how many were.
int sweep_stale_staging(const std::filesystem::path& folder);

class Staging {
 public:
  // Makes and locks a new staging folder in `folder`, after sweeping the stale ones there.
  static std::expected<Staging, std::string> create(const std::filesystem::path& folder);
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();  // removes the folder

  const std::filesystem::path& path() const { return path_; }

  // Brackets the step that moves the new program out of the folder into place: a stop signal
  // that comes meanwhile leaves the folder alone, so it never removes what is being moved.
  // begin_move fails when a stop signal has already removed the folder.
  bool begin_move();
  void end_move();

 private:
  Staging(std::filesystem::path path, int parent_fd, int lock_fd, int slot)
      : path_(std::move(path)), parent_fd_(parent_fd), lock_fd_(lock_fd), slot_(slot) {}
  std::filesystem::path path_;
  int parent_fd_ = -1;  // the folder that holds it, which its removal goes through
  int lock_fd_ = -1;    // the folder, opened and locked while the install runs
  int slot_ = -1;       // its entry in the table the signal handler reads, or -1
};

}  // namespace vortle::updates
