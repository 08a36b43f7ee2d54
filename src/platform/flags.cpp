/*
 * Setting BSD flags by path or descriptor comes down to building a target and passing it to
 * detail::write_flags, whose status is returned unchanged.
 */
#include "platform/flags.h"

#include "platform/inode_state.h"

namespace vortle::platform {

Status chflags(const char* path, std::uint32_t flags) {
  return detail::write_flags(detail::Target::of_path(path, true), flags);
}

Status lchflags(const char* path, std::uint32_t flags) {
  return detail::write_flags(detail::Target::of_path(path, false), flags);
}

Status fchflags(int fd, std::uint32_t flags) {
  // Answered here so that no target is built from a negative descriptor.
  if (fd < 0) return fail(EBADF);
  return detail::write_flags(detail::Target::of_fd(fd), flags);
}

}  // namespace vortle::platform
