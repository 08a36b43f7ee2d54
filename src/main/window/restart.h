// Restarting the application. The executable's path is recorded at start-up: after an update
// has replaced the file, /proc/self/exe names the deleted old one, while the recorded path names
// the new one.
#pragma once

#include <string>
#include <vector>

namespace vortle::window {

struct StartInfo {
  std::string executable;  // absolute path of the running executable when it started
  std::vector<std::string> argv;
};

// The running executable's path now, and the given arguments.
StartInfo record_start_info(int argc, char** argv);

// Replaces the process with a new start of `info`; returns the error text only when that fails.
std::string restart_process(const StartInfo& info);

}  // namespace vortle::window
