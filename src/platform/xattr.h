// Extended attributes with the system's calls and options: `getxattr`, `setxattr`, `removexattr`,
// `listxattr`.
//
// Real equivalent with emulation on top:
// - Attribute N of the system is the Linux attribute user.N ("com.apple.decmpfs" is
//   user.com.apple.decmpfs). listxattr lists the system's names without the prefix; Linux
//   attributes outside the user namespace are not listed.
// - The emulation's own attributes ("vortle" and every name beginning "vortle.", that is
//   user.vortle and the older user.vortle.flags and user.vortle.rsrc) are hidden: not listed,
//   ENOATTR on get, EPERM on set and remove.
// - "com.apple.decmpfs" of at most 32 bytes is kept inside user.vortle (see state_attr.h), a
//   longer one as user.com.apple.decmpfs; either way it reads, lists and is removed as one
//   attribute.
// - "com.apple.ResourceFork" is a view of the resource fork (see file.h), not a Linux attribute:
//   getxattr reads it from `position` (without a buffer it answers the fork's length without
//   reading, also for a fork of gigabytes); setxattr writes it at `position` (position 0 replaces
//   the whole fork); removexattr drops it. An empty fork counts as no attribute.
// - For a file flagged UF_COMPRESSED, "com.apple.decmpfs" and "com.apple.ResourceFork" are seen
//   only with XATTR_SHOWCOMPRESSION (without it: ENOATTR, and not listed).
// - Where the file system has no room left for an attribute (ext4 keeps about 4 KB per inode),
//   setxattr fails with E2BIG, never ENOSPC; ENOSPC stays only when the volume itself is full.
// - A missing attribute is ENOATTR (ENODATA here). A buffer too small is ERANGE.
// - `position` must be 0 for every attribute but the resource fork (else EINVAL).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/stat.h"

namespace vortle::platform {

// Options, the system's values.
inline constexpr int XATTR_NOFOLLOW = 0x0001;
inline constexpr int XATTR_CREATE = 0x0002;   // fail with EEXIST if it exists
inline constexpr int XATTR_REPLACE = 0x0004;  // fail with ENOATTR if it does not
inline constexpr int XATTR_NOSECURITY = 0x0008;
inline constexpr int XATTR_NODEFAULT = 0x0010;
inline constexpr int XATTR_SHOWCOMPRESSION = 0x0020;

inline constexpr std::size_t XATTR_MAXNAMELEN = 127;

inline constexpr const char* XATTR_RESOURCEFORK_NAME = "com.apple.ResourceFork";
inline constexpr const char* XATTR_DECMPFS_NAME = "com.apple.decmpfs";

// value == nullptr (or size 0): the attribute's size. Otherwise the bytes read.
Result<std::size_t> getxattr(const char* path, const char* name, void* value, std::size_t size,
                             std::uint32_t position, int options);
Status setxattr(const char* path, const char* name, const void* value, std::size_t size,
                std::uint32_t position, int options);
Status removexattr(const char* path, const char* name, int options);
// NUL-terminated names back to back. namebuf == nullptr (or size 0): the size needed.
Result<std::size_t> listxattr(const char* path, char* namebuf, std::size_t size, int options);

// The same on the file open at `fd` (a Linux descriptor of the whole file, such as
// File::native_handle()); XATTR_NOFOLLOW means nothing here. The resource fork is read and
// written through a descriptor of the file's own (the fork lives in its contents), so
// setting or removing it works also where `fd` is open read-only, as on the system.
Result<std::size_t> fgetxattr(int fd, const char* name, void* value, std::size_t size,
                              std::uint32_t position, int options);
Status fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                 std::uint32_t position, int options);
Status fremovexattr(int fd, const char* name, int options);
Result<std::size_t> flistxattr(int fd, char* namebuf, std::size_t size, int options);

// One attribute as flistxattr lists it and fgetxattr reads it.
struct XattrEntry {
  std::string name;
  std::size_t length = 0;
  // The value, when it is at most the asked-for size.
  std::optional<std::vector<std::uint8_t>> value;
};
// Every attribute that flistxattr(fd, ..., options) lists, in its order, each with the length
// and, up to `max_value` bytes, the value that fgetxattr reads: the emulation's state is read
// once for all of them (a get of a compression attribute reads it again each time). An attribute
// removed between the listing and its read is left out. `status`, when given, gets the file's
// status as fstat(fd) reports it, read in the same pass (the state is read once for both).
// `known` is what the caller has just read of the file through `fd`, which the pass then does
// not ask again: its Linux status, and the raw names of its Linux attributes (as
// File::names_at_open gives them).
struct KnownOfFile {
  const struct ::stat* system = nullptr;
  const std::vector<std::string>* raw_names = nullptr;
};
Result<std::vector<XattrEntry>> flistxattr_values(int fd, std::size_t max_value, int options,
                                                  Stat* status = nullptr, KnownOfFile known = {});

}  // namespace vortle::platform
