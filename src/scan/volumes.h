// The volume calls of the system that the walker needs, `getfsstat` and `statfs`, with the
// fields it reads (f_mntonname, f_fstypename, f_flags with MNT_RDONLY).
//
// Real equivalent on Linux: the mount table is /proc/self/mountinfo; statfs of a path takes its
// read-only state from statvfs and its mount point and type name from the mountinfo line of the
// path's device (the deepest such mount point above the path). The platform layer has no volume
// module yet, so this stand-in lives beside its only user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vortle::scan {

inline constexpr std::uint32_t MNT_RDONLY = 0x00000001;

struct StatfsInfo {
  std::uint32_t f_flags = 0;
  std::string f_fstypename;
  std::string f_mntonname;
};

// Every mounted volume, in mount order (the MNT_NOWAIT form: nothing is refreshed). Fails only
// when the mount table cannot be read.
platform::Result<std::vector<StatfsInfo>> getfsstat();

// The volume holding `path` (a final symbolic link is followed).
platform::Result<StatfsInfo> statfs(const char* path);

}  // namespace vortle::scan
