// BSD file flags: `chflags`, `lchflags`, `fchflags` of a raw descriptor; `fchflags` of a File is
// in file.h.
//
// Emulation: the flags are a 32-bit field of the Linux attribute user.vortle (state_attr.h), kept
// in the file's own inode (so a rename or a swap moves them). They have no effect on Linux access
// checks (UF_IMMUTABLE does not make a file immutable here). Symbolic links cannot carry user
// attributes on Linux: lchflags of a link answers EPERM.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace vortle::platform {

Status chflags(const char* path, std::uint32_t flags);   // follows a final link
Status lchflags(const char* path, std::uint32_t flags);  // does not follow
// The file open at `fd` (a Linux descriptor of the whole file). A File already open on it keeps
// the flags it read at its open (see file.h).
Status fchflags(int fd, std::uint32_t flags);

}  // namespace vortle::platform
