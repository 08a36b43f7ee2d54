// Small temporary trees for the walker's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/roots.h"

namespace scantest {

// Owns a new folder under /tmp and removes it with all its contents at the end of its life. The
// helpers take paths relative to that folder and return full ones.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/vortle-scan-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    // mkdtemp makes the folder with mode 0700; the chmod below opens it to other users, such as a
    // child that walks as nobody.
    root_ = p;
    ::chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string dir(const std::string& rel, mode_t mode = 0755) const {
    const std::string p = path(rel);
    // Missing parents get the default mode; only the last folder receives the requested one, and
    // chmod ignores the umask.
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string file(const std::string& rel, std::size_t size = 0) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    std::string data(size, 'x');
    // A short write aborts too, since tests compare exact byte counts.
    if (size != 0 && ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    return p;
  }
  // The target is stored as given, not resolved below the root, and need not exist.
  std::string link(const std::string& target, const std::string& rel) const {
    const std::string p = path(rel);
    if (::symlink(target.c_str(), p.c_str()) != 0) std::abort();
    return p;
  }

 private:
  std::string root_;
};

inline vortle::scan::WalkResult walk(const std::vector<std::string>& roots,
                                     const vortle::scan::WalkFilter& filter = nullptr) {
  std::atomic<bool> cancel{false};
  vortle::scan::WalkProgress progress;
  // Stands in for a null filter, so that every file offered to it is listed.
  const vortle::scan::WalkFilter all = [](const vortle::scan::FileStat&) { return true; };
  return vortle::scan::walk_paths(roots, filter ? filter : all, cancel, progress);
}

inline std::vector<std::string> listed_paths(const vortle::scan::ScanList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    out.push_back(vortle::scan::scan_entry_path(list, i));
  return out;
}

}  // namespace scantest
