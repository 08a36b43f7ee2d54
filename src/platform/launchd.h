// `launch_activate_socket(name, &fds, &count)`: the sockets that the service manager opened for
// the job's socket entry `name`.
//
// Real equivalent: the service manager's socket activation. LISTEN_PID must name this process
// (otherwise the process is not managed: ESRCH); LISTEN_FDS counts the passed descriptors, which
// begin at 3; LISTEN_FDNAMES names them, colon-separated, in order (a descriptor without a name is
// "unknown"). The descriptors whose name is `name` are answered, marked close-on-exec, in an array
// the caller releases with free(). No descriptor of that name: ENOENT. LISTEN_FDS absent or 0:
// success with no descriptor. A malformed LISTEN_FDS or LISTEN_FDNAMES: EINVAL; a named descriptor
// that is not open: EBADF.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vortle::platform {

// 0 or an error number, as the system's call answers.
int launch_activate_socket(const char* name, int** fds, std::size_t* cnt);

// The decision of launch_activate_socket on given environment values (null: unset), for the
// process `self`: the matching descriptor numbers, or the error number. Checks no descriptor.
struct ActivationEnvironment {
  const char* listen_pid = nullptr;
  const char* listen_fds = nullptr;
  const char* listen_fdnames = nullptr;
};
Result<std::vector<int>> activation_descriptors(const ActivationEnvironment& env, pid_t self,
                                                std::string_view name);

}  // namespace vortle::platform
