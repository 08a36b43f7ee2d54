// Whether a peer process runs code its executable did not bring: the executable's identity alone
// does not say so, since a program can be started with a preloaded library or an audit module.
//
// Judged from what the process shows to root (/proc/PID/environ and /proc/PID/maps):
// - an LD_PRELOAD or LD_AUDIT entry with a value in its environment;
// - an executable mapping of a file that is neither mapped by this daemon (the same program) nor
//   a system object, one that only root can change (platform/root_only_path.h). The libraries a
//   program opens at run time (toolkit modules and the like) are system objects; a library a user
//   could have written is not.
// Anonymous executable memory (a JIT) and the kernel's own mappings are not judged.
//
// This hardens the peer check; it is not the security boundary. Every request is checked and
// performed under the caller's own identity (or, for an administrator, after the strict path
// test), so a program that gets past this check gains nothing its user could not do alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vortle::daemon {

// What shows foreign code in process `pid` ("LD_PRELOAD", or the mapped file's path), or nothing
// when none does. A process whose environment or mappings cannot be read counts as foreign.
std::optional<std::string> foreign_code_in(pid_t pid);

// The same judgement over given texts: the process's environment (NUL-separated entries) and
// its mappings, against the mappings of this daemon.
std::optional<std::string> foreign_code(std::string_view env, std::string_view maps,
                                        std::string_view own_maps);

}  // namespace vortle::daemon
