#include "platform/stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/descriptor_name.h"
#include "platform/file.h"
#include "platform/inode_state.h"

namespace vortle::platform {

namespace {

Result<Stat> stat_impl(const char* path, bool follow) {
  if (is_resource_fork_path(path)) {
    // The fork's own status: the file's, with the fork's length as its size.
    auto f = open(path, O_RDONLY);
    if (!f) return fail(f.error());
    return f->fstat();
  }
  struct ::stat st {};
  if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return last_error();
  return detail::make_stat(st, detail::Target::of_path(path, follow));
}

// Cleared once the kernel answers ENOSYS to the folder-relative attribute call.
std::atomic<bool> g_relative_attributes{true};

}  // namespace

Result<Stat> fstatat(int dirfd, const char* name, std::string_view folder) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISREG(st.st_mode))
    return detail::make_stat(st, detail::Target::of_fd(-1), detail::State{});
  if (g_relative_attributes.load(std::memory_order_relaxed)) {
    const detail::Target t = detail::Target::in_dir(dirfd, name);
    auto s = detail::read_state_listed(t);
    if (s) return detail::make_stat(st, t, *s);
    if (s.error() != ENOSYS) return fail(s.error());
    g_relative_attributes.store(false, std::memory_order_relaxed);
  }
  // Older kernels: the folder's own entry in /proc names the folder held open, whatever its path
  // names by now (a folder swapped in meanwhile must not answer for this entry).
  std::string path;
  if (dirfd == AT_FDCWD) {
    path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
  } else {
    path = std::string(DescriptorName(dirfd).c_str()) + "/";
  }
  path.append(name);
  const detail::Target t = detail::Target::of_path(path.c_str(), false);
  auto s = detail::read_state_listed(t);
  if (!s) return fail(s.error());
  return detail::make_stat(st, t, *s);
}

Result<Stat> fstat(int fd) {
  struct ::stat st {};
  return fstat(fd, st);
}

Result<Stat> fstat(int fd, struct ::stat& system) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  auto s = detail::make_stat(st, detail::Target::of_fd(fd));
  if (s) system = st;
  return s;
}

Result<Stat> fstatat_full(int dirfd, const char* name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return detail::make_stat(st, detail::Target::of_fd(-1), detail::State{});
  if (dirfd == AT_FDCWD) return detail::make_stat(st, detail::Target::of_path(name, false));
  if (g_relative_attributes.load(std::memory_order_relaxed)) {
    auto s = detail::make_stat(st, detail::Target::in_dir(dirfd, name));
    if (s || s.error() != ENOSYS) return s;
    g_relative_attributes.store(false, std::memory_order_relaxed);
  }
  // Older kernels: the folder's own entry in /proc names it, whatever its path is now; the name
  // in it is still not followed.
  const std::string path = std::string(DescriptorName(dirfd).c_str()) + "/" + name;
  return detail::make_stat(st, detail::Target::of_path(path.c_str(), false));
}

Result<Stat> lstat(const char* path) { return stat_impl(path, false); }
Result<Stat> stat(const char* path) { return stat_impl(path, true); }

}  // namespace vortle::platform
