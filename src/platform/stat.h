// File status as the system reports it: `lstat`/`stat` with `st_flags` and the macOS field names.
//
// Emulation over Linux lstat/stat:
// - `st_flags` comes from the hidden state attribute user.vortle (absent means 0); see flags.h.
// - For a file flagged UF_COMPRESSED, `st_size` is the uncompressed size of its decmpfs header
//   and `st_blocks` the blocks really allocated (its contents are its compressed resource fork).
// - For a file with a resource fork that is not compressed, `st_size` is the data fork's length.
// - A path ending in "/..namedfork/rsrc" reports the resource fork: `st_size` is its length.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "platform/result.h"

namespace vortle::platform {

// File flags (st_flags), the system's values.
inline constexpr std::uint32_t UF_NODUMP = 0x00000001;
inline constexpr std::uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr std::uint32_t UF_APPEND = 0x00000004;
inline constexpr std::uint32_t UF_OPAQUE = 0x00000008;
inline constexpr std::uint32_t UF_COMPRESSED = 0x00000020;
inline constexpr std::uint32_t UF_TRACKED = 0x00000040;
inline constexpr std::uint32_t UF_DATAVAULT = 0x00000080;
inline constexpr std::uint32_t UF_HIDDEN = 0x00008000;
inline constexpr std::uint32_t SF_ARCHIVED = 0x00010000;
inline constexpr std::uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr std::uint32_t SF_APPEND = 0x00040000;

// `struct stat` with the system's field names. st_dev is the device number as the system gives
// it (a signed 32-bit value there), widened.
struct Stat {
  std::int64_t st_dev = 0;
  std::uint64_t st_ino = 0;
  mode_t st_mode = 0;
  std::uint64_t st_nlink = 0;
  uid_t st_uid = 0;
  gid_t st_gid = 0;
  std::int64_t st_rdev = 0;
  std::int64_t st_size = 0;
  std::int64_t st_blocks = 0;  // 512-byte units actually allocated
  std::int32_t st_blksize = 0;
  std::uint32_t st_flags = 0;
  timespec st_atimespec{};
  timespec st_mtimespec{};
  timespec st_ctimespec{};
};

Result<Stat> lstat(const char* path);  // never follows a final symbolic link
Result<Stat> stat(const char* path);   // follows links

// `fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW)`, for walking large trees: the entry `name` of the
// folder open at `dirfd`, whose own path is `folder`/`name`. A regular file costs one listing of
// its attribute names, relative to the folder where the kernel can (no lookup of the whole path),
// and a read only when it has a state, in either of the emulation's layouts; anything else costs
// none, so a folder's st_flags read as 0 here.
//
// Both calls fail when the file's state is there but cannot be read: a compressed file never
// shows as a plain one.
Result<Stat> fstatat(int dirfd, const char* name, std::string_view folder);

// `fstat(2)` of the system: the status of the file open at `fd` (a Linux descriptor of the whole
// file, such as File::native_handle()), with its flags and, for a compressed file, its logical
// size, as File::fstat of a data handle reports them.
Result<Stat> fstat(int fd);
// The same, also handing back the system's own status it was made from (`system`, set only on
// success), for a caller that needs the file as Linux has it as well.
Result<Stat> fstat(int fd, struct ::stat& system);

// `fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW)` with the whole status, as lstat gives it (a
// folder's flags included): never follows a final link, and reaches the state through the folder
// descriptor, never through a path of the whole tree.
Result<Stat> fstatat_full(int dirfd, const char* name);

}  // namespace vortle::platform
