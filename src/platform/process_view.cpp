#include "platform/process_view.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace vortle::platform {
namespace {

bool under_proc_as_written(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    full = std::string(cwd.data()) + "/" + path;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !parts.empty() && parts.front() == "proc";
}

// An O_PATH descriptor never becomes a controlling terminal; openat2 refuses any flag beside
// O_PATH's own, so O_NOCTTY goes only to the fallback, where the kernel drops it.
int open_resolved(const char* path, int flags, bool no_magic_links) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_PATH | O_CLOEXEC);
  how.resolve = no_magic_links ? RESOLVE_NO_MAGICLINKS : 0;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return ::open(path, flags | O_PATH | O_CLOEXEC | O_NOCTTY);
  return static_cast<int>(fd);
}

// True when resolving `path` with `flags` passes a magic link or ends on the proc file system.
bool resolves_into_proc(const char* path, int flags) {
  const int fd = open_resolved(path, flags, true);
  if (fd < 0) {
    if (errno != ELOOP) return false;
    // Refused for a link: a magic one if the same resolution succeeds without the restriction.
    const int again = open_resolved(path, flags, false);
    if (again < 0) return false;
    ::close(again);
    return true;
  }
  struct statfs fs {};
  const bool proc = ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  ::close(fd);
  return proc;
}

}  // namespace

bool leads_into_process_view(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (under_proc_as_written(path)) return true;
  const auto slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return resolves_into_proc(folder.c_str(), O_DIRECTORY) ||
         resolves_into_proc(path.c_str(), O_NOFOLLOW);
}

}  // namespace vortle::platform
