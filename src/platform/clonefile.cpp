#include "platform/clonefile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/descriptor_name.h"
#include "platform/inode_state.h"
#include "platform/unique_fd.h"

namespace vortle::platform {

namespace {

using detail::Target;

using Fd = platform::UniqueFd;

// Copies [from, to) of src into dst at the same offsets.
Status copy_range(int src, int dst, std::uint64_t from, std::uint64_t to) {
  loff_t in = static_cast<loff_t>(from), out = static_cast<loff_t>(from);
  bool kernel_copy = true;
  std::vector<std::uint8_t> buf;
  while (static_cast<std::uint64_t>(in) < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - in, std::uint64_t{1} << 30));
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(src, &in, dst, &out, want, 0);
      if (n > 0) continue;
      if (n == 0) return fail(EIO);  // the source shrank under us
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return last_error();
      }
      kernel_copy = false;
      buf.resize(1 << 20);
    }
    const std::size_t n = std::min(want, buf.size());
    auto r = detail::pread_full(src, buf.data(), n, static_cast<std::uint64_t>(in));
    if (!r) return fail(r.error());
    if (*r == 0) return fail(EIO);
    if (auto s = detail::pwrite_full(dst, buf.data(), *r, static_cast<std::uint64_t>(out)); !s) {
      return s;
    }
    in += static_cast<loff_t>(*r);
    out += static_cast<loff_t>(*r);
  }
  return {};
}

// Whether a file of this status may have holes: its blocks do not cover its size.
bool may_have_holes(const struct ::stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
}

// The whole contents (data fork and resource fork alike), sharing blocks where the file system
// can, else copying the data and keeping the holes. Only a file that may have holes is searched
// for them (which moves src's offset).
Status copy_contents(int src, int dst, const struct ::stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (::ioctl(dst, FICLONE, src) == 0) return {};
  // The clone was made empty: a copy of every byte leaves it the source's size.
  if (!may_have_holes(st)) return copy_range(src, dst, 0, size);
  std::uint64_t off = 0;
  while (off < size) {
    off_t data = ::lseek(src, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      data = static_cast<off_t>(off);
      if (auto s = copy_range(src, dst, off, size); !s) return s;
      break;
    }
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    if (auto s = copy_range(src, dst, static_cast<std::uint64_t>(data), end); !s) return s;
    off = end;
  }
  if (::ftruncate(dst, static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

// Every attribute of the user namespace (the system's and the emulation's own) and, with
// CLONE_ACL, the ACL.
Status copy_attributes(int src, int dst, bool acl) {
  auto names = detail::raw_names(Target::of_fd(src));
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    const std::string_view v = n;
    const bool wanted =
        v.starts_with(detail::kUserPrefix) ||
        (acl && (v == "system.posix_acl_access" || v == "system.posix_acl_default"));
    if (!wanted) continue;
    auto value = detail::raw_get_all(Target::of_fd(src), n.c_str());
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed meanwhile
      return fail(value.error());
    }
    if (::fsetxattr(dst, n.c_str(), value->data(), value->size(), 0) != 0) {
      if (errno != ENOSPC) return last_error();
      // As for setxattr: a full attribute room is not a full volume.
      return fail(detail::attribute_room_error(Target::of_fd(dst)));
    }
  }
  return {};
}

// A link as a link: `target` is what it points to.
Status clone_link(const std::string& target, int dirfd, const char* dst, const struct ::stat& st) {
  if (::symlinkat(target.c_str(), dirfd, dst) != 0) return last_error();
  if (::geteuid() == 0) (void)::fchownat(dirfd, dst, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  const timespec ts[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(dirfd, dst, ts, AT_SYMLINK_NOFOLLOW);
  return {};
}

// What the link `name` in `dirfd` points to ("" and an O_PATH descriptor of the link itself).
Result<std::string> link_target(int dirfd, const char* name, const struct ::stat& st) {
  std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
  if (n < 0) return last_error();
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Status clone_regular(int in, int out, const struct ::stat& st, std::uint32_t flags) {
  if (auto s = copy_contents(in, out, st); !s) return s;
  if (auto s = copy_attributes(in, out, flags & CLONE_ACL); !s) return s;
  if (::geteuid() == 0 && !(flags & CLONE_NOOWNERCOPY)) {
    if (::fchown(out, st.st_uid, st.st_gid) != 0) return last_error();
  } else {
    (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);  // where the caller may
  }
  if (::fchmod(out, st.st_mode & 07777) != 0) return last_error();
  const timespec ts[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, ts) != 0) return last_error();
  return {};
}

// Clones the regular file open for reading at `in` to `dst` in `dirfd`, answering the clone's
// descriptor (open for reading and writing); on failure nothing is left there.
Result<int> clone_open_file(int in, const struct ::stat& st, int dirfd, const char* dst,
                            std::uint32_t flags) {
  // Private until finished: nobody sees a half-made clone with the source's permissions.
  Fd out{::openat(dirfd, dst, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600)};
  if (out.fd < 0) return last_error();
  if (auto s = clone_regular(in, out.fd, st, flags); !s) {
    ::unlinkat(dirfd, dst, 0);
    return fail(s.error());
  }
  return std::exchange(out.fd, -1);
}

// The regular file open at `src_fd` (status `st`) cloned to `dst` in `dst_dirfd`. The caller's
// descriptor is read directly where it can be read and has no holes to search for (a search
// would move its offset); otherwise a description of our own is opened for it.
Result<int> clone_descriptor(int src_fd, struct ::stat st, int dst_dirfd, const char* dst,
                             std::uint32_t flags, bool readable = false) {
  if (!may_have_holes(st)) {
    if (!readable) {
      const int fl = ::fcntl(src_fd, F_GETFL);
      readable = fl >= 0 && (fl & O_PATH) == 0 && (fl & O_ACCMODE) != O_WRONLY;
    }
    if (readable) return clone_open_file(src_fd, st, dst_dirfd, dst, flags);
  }
  // The descriptor's /proc name is the very file.
  const DescriptorName proc(src_fd);
  const int in_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  Fd in{::open(proc.c_str(), in_flags | O_NOATIME)};
  if (in.fd < 0 && errno == EPERM) in.fd = ::open(proc.c_str(), in_flags);
  if (in.fd < 0) return last_error();
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return fail(ENOTSUP);
  return clone_open_file(in.fd, st, dst_dirfd, dst, flags);
}

constexpr std::uint32_t kKnownFlags = CLONE_NOFOLLOW | CLONE_NOOWNERCOPY | CLONE_ACL;

}  // namespace

Status clonefile(const char* src, const char* dst, std::uint32_t flags) {
  if (flags & ~kKnownFlags) return fail(EINVAL);
  const bool follow = !(flags & CLONE_NOFOLLOW);
  struct ::stat st {};
  if ((follow ? ::stat(src, &st) : ::lstat(src, &st)) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) {
    auto target = link_target(AT_FDCWD, src, st);
    if (!target) return fail(target.error());
    return clone_link(*target, AT_FDCWD, dst, st);
  }
  if (!S_ISREG(st.st_mode)) return fail(ENOTSUP);
  // Cloning is not an access: the source keeps its access time where the caller may ask that.
  // Without blocking: a FIFO swapped in since the look must not hold the thread in the open.
  const int in_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  Fd in{::open(src, in_flags | O_NOATIME)};
  if (in.fd < 0 && errno == EPERM) in.fd = ::open(src, in_flags);
  if (in.fd < 0) return last_error();
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return fail(ENOTSUP);
  if (const int fl = ::fcntl(in.fd, F_GETFL);
      fl < 0 || ::fcntl(in.fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return last_error();
  auto out = clone_open_file(in.fd, st, AT_FDCWD, dst, flags);
  if (!out) return fail(out.error());
  ::close(*out);
  return {};
}

Status fclonefileat(int src_fd, int dst_dirfd, const char* dst, std::uint32_t flags) {
  if (flags & ~kKnownFlags) return fail(EINVAL);
  struct ::stat st {};
  if (::fstat(src_fd, &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) {
    // An O_PATH descriptor of the link itself.
    auto target = link_target(src_fd, "", st);
    if (!target) return fail(target.error());
    return clone_link(*target, dst_dirfd, dst, st);
  }
  if (!S_ISREG(st.st_mode)) return fail(ENOTSUP);
  auto out = clone_descriptor(src_fd, st, dst_dirfd, dst, flags);
  if (!out) return fail(out.error());
  ::close(*out);
  return {};
}

Result<int> fclonefileat_open(int src_fd, int dst_dirfd, const char* dst, std::uint32_t flags,
                              const struct ::stat* src_status) {
  if (flags & ~kKnownFlags) return fail(EINVAL);
  struct ::stat st {};
  if (src_status != nullptr) {
    st = *src_status;
  } else if (::fstat(src_fd, &st) != 0) {
    return last_error();
  }
  if (!S_ISREG(st.st_mode)) return fail(ENOTSUP);
  return clone_descriptor(src_fd, st, dst_dirfd, dst, flags, src_status != nullptr);
}

}  // namespace vortle::platform
