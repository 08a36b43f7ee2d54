// BSD file flags: `chflags`, `lchflags`; `fchflags` is in file.h.
//
// Emulation: the flags are the 32-bit little-endian value of the Linux attribute
// user.vortle.flags, kept in the file's own inode (so a rename or a swap moves them); flags 0
// removes it. They have no effect on Linux access checks (UF_IMMUTABLE does not make a file
// immutable here). Symbolic links cannot carry user attributes on Linux: lchflags of a link
// answers EPERM.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace vortle::platform {

Status chflags(const char* path, std::uint32_t flags);   // follows a final link
Status lchflags(const char* path, std::uint32_t flags);  // does not follow

}  // namespace vortle::platform
