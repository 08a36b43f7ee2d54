// Child processes of the image tools: started at the utility class with no descriptor of ours but
// the three standard ones, both output streams drained at once, and always waited for.
//
// Linux: the child is spawned from a short-lived thread set to the utility class's nice value
// and I/O priority, which the child inherits before it runs anything. Descriptors beyond 2 are
// closed in the child by the file action closefrom(3), since Linux has no
// POSIX_SPAWN_CLOEXEC_DEFAULT.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace vortle::qos {

struct ToolOutput {
  std::string stdout;
  std::string stderr;
  int wait_status = 0;  // as waitpid reports it; 0 is exit code 0
};

// An OS-level error: its number (EINVAL for invalid input) and its text, which reads as the
// system's description, " (os error N)"; for invalid input the text names the fault alone.
struct OsError {
  int code = 0;
  std::string text;
};

// "Description (os error N)".
std::string os_error_text(int err);
OsError os_error(int err);

// Starts `program` (no PATH search) with argv = program, args...; stdin from /dev/null. Blocks
// until the child has ended.
std::expected<ToolOutput, OsError> spawn_with_qos(const std::string& program,
                                                  const std::vector<std::string>& args);

// Drains both pipes (standard error on a helper thread), then waits for the child. Takes over
// and closes both descriptors.
std::expected<ToolOutput, OsError> wait_with_output(pid_t pid, int stdout_fd, int stderr_fd);

// The thread-count argument of every cjxl and djxl run.
std::string num_threads_arg();

}  // namespace vortle::qos
