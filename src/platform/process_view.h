// Whether a path leads into the kernel's view of processes, where the daemon's own descriptors,
// folders and memory answer to a name (/proc/self/fd/N and the like). Such a path is never a
// file of the caller's.
//
// Real equivalent, adapted: the system has no such view, so no path leads into it. On Linux it is
// /proc: a path leads into it when, taken as written (relative to the working folder), it is
// under /proc, or when its folder or the path itself resolves onto the proc file system or
// through one of its links to a process's descriptors, root or working folder ("magic" links,
// found with openat2 and RESOLVE_NO_MAGICLINKS).
#pragma once

#include <string>

namespace vortle::platform {

// Asked with the calling thread's identity; a path that cannot be resolved leads nowhere.
bool leads_into_process_view(const std::string& path);

}  // namespace vortle::platform
