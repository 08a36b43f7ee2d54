// `clonefile(src, dst, flags)`.
//
// Real equivalent: ioctl(FICLONE) where the file system shares blocks (btrfs, XFS); elsewhere a
// full copy of the contents that keeps holes. In both cases the clone gets every extended
// attribute (the emulated ones too: flags, decmpfs, resource fork and its placement), the mode,
// the access and modification times, the ACL (with CLONE_ACL), and owner and group where
// permitted: both as root (unless CLONE_NOOWNERCOPY); otherwise the caller owns the clone and the
// group is copied when the caller may set it. `dst` must not exist (EEXIST). A symbolic link is
// cloned as a link (with CLONE_NOFOLLOW; without it the link is followed). Directories are not
// cloned (ENOTSUP). On failure nothing is left at `dst`.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/result.h"

namespace vortle::platform {

inline constexpr std::uint32_t CLONE_NOFOLLOW = 0x0001;
inline constexpr std::uint32_t CLONE_NOOWNERCOPY = 0x0002;
inline constexpr std::uint32_t CLONE_ACL = 0x0004;

Status clonefile(const char* src, const char* dst, std::uint32_t flags);
// The same for the file open at `src_fd` (a Linux descriptor of the whole file, any access mode,
// O_PATH included: one of a link clones the link), cloned to `dst` in the folder open at
// `dst_dirfd` (AT_FDCWD allowed). CLONE_NOFOLLOW means nothing here. The caller's file offset is
// left alone; a readable descriptor is read through directly, which moves the source's access
// time as any read through it would.
Status fclonefileat(int src_fd, int dst_dirfd, const char* dst, std::uint32_t flags);
// The same for a regular file (ENOTSUP for anything else), answering the new clone's descriptor,
// open for reading and writing and owned by the caller: the clone the caller goes on with is the
// file made here, whatever its name comes to hold. `src_status`, when given, is the system's
// status of `src_fd` as the caller read it through that descriptor, which the caller opened for
// reading (not O_PATH): neither is asked again. Its size is what is copied where blocks cannot be
// shared: a source shrunk below it since fails with EIO, never a short clone.
Result<int> fclonefileat_open(int src_fd, int dst_dirfd, const char* dst, std::uint32_t flags,
                              const struct ::stat* src_status = nullptr);

}  // namespace vortle::platform
