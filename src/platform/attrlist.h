// `getattrlist` for the extended common attributes the engine uses, and `fsetattrlist` for the
// access and modification times.
//
// getattrlist: real equivalent through FIEMAP. With FSOPT_ATTR_CMN_EXTENDED the `forkattr` word
// of the attribute list names extended common attributes. Supported: ATTR_CMN_RETURNED_ATTRS,
// ATTR_CMNEXT_PRIVATESIZE and ATTR_CMNEXT_EXT_FLAGS (any other bit: EINVAL). An extent flagged
// FIEMAP_EXTENT_SHARED makes EF_MAY_SHARE_BLOCKS; all extents shared makes EF_SHARES_ALL_BLOCKS;
// the private size is the sum of unshared extents. On a file system without FIEMAP both
// attributes are absent (not in the returned set). Objects other than regular files have no
// extents: flags 0, private size 0. The result buffer is laid out as on the system: a 32-bit
// length, the returned attribute set when ATTR_CMN_RETURNED_ATTRS is asked (five 32-bit words),
// then each present value as 64 bits in bit order (PRIVATESIZE before EXT_FLAGS).
//
// fsetattrlist: real equivalent futimens. Supported: ATTR_CMN_MODTIME and ATTR_CMN_ACCTIME, each
// a timespec in the buffer in bit order (modification first); any other bit: EINVAL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/result.h"

namespace vortle::platform {

using attrgroup_t = std::uint32_t;

struct attrlist {
  std::uint16_t bitmapcount = 0;  // ATTR_BIT_MAP_COUNT
  std::uint16_t reserved = 0;
  attrgroup_t commonattr = 0;
  attrgroup_t volattr = 0;
  attrgroup_t dirattr = 0;
  attrgroup_t fileattr = 0;
  attrgroup_t forkattr = 0;  // extended common attributes with FSOPT_ATTR_CMN_EXTENDED
};

struct attribute_set_t {
  attrgroup_t commonattr = 0;
  attrgroup_t volattr = 0;
  attrgroup_t dirattr = 0;
  attrgroup_t fileattr = 0;
  attrgroup_t forkattr = 0;
};

inline constexpr std::uint16_t ATTR_BIT_MAP_COUNT = 5;

inline constexpr attrgroup_t ATTR_CMN_CRTIME = 0x00000200;
inline constexpr attrgroup_t ATTR_CMN_MODTIME = 0x00000400;
inline constexpr attrgroup_t ATTR_CMN_CHGTIME = 0x00000800;
inline constexpr attrgroup_t ATTR_CMN_ACCTIME = 0x00001000;
inline constexpr attrgroup_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;

inline constexpr attrgroup_t ATTR_CMNEXT_PRIVATESIZE = 0x00000008;
inline constexpr attrgroup_t ATTR_CMNEXT_EXT_FLAGS = 0x00000200;

inline constexpr std::uint64_t EF_MAY_SHARE_BLOCKS = 0x00000001;
inline constexpr std::uint64_t EF_SHARES_ALL_BLOCKS = 0x00000040;

inline constexpr std::uint64_t FSOPT_NOFOLLOW = 0x00000001;
inline constexpr std::uint64_t FSOPT_ATTR_CMN_EXTENDED = 0x00000020;

Status getattrlist(const char* path, const attrlist& list, void* buf, std::size_t size,
                   std::uint64_t options);
// The same for the file open at `fd` (a Linux descriptor of the whole file), FIEMAP on it.
Status fgetattrlist(int fd, const attrlist& list, void* buf, std::size_t size,
                    std::uint32_t options);
// The same for the file the handle `f` has open: whether it is a regular file is what the open
// found (a file's type never changes), not asked again.
Status fgetattrlist(const File& f, const attrlist& list, void* buf, std::size_t size,
                    std::uint32_t options);
Status fsetattrlist(File& f, const attrlist& list, const void* buf, std::size_t size,
                    std::uint64_t options);

}  // namespace vortle::platform
