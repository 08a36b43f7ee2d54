// `renamex_np(from, to, flags)`.
//
// Real equivalent: renameat2. RENAME_SWAP is RENAME_EXCHANGE (both names must exist); where the
// file system cannot swap the answer is EINVAL. RENAME_EXCL is RENAME_NOREPLACE. Every emulated
// state (flags, forks, decmpfs) lives in the inode, so it moves with the name.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace vortle::platform {

inline constexpr std::uint32_t RENAME_SWAP = 0x00000002;
inline constexpr std::uint32_t RENAME_EXCL = 0x00000004;

Status renamex_np(const char* from, const char* to, std::uint32_t flags);

}  // namespace vortle::platform
