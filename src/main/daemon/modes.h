// The executable's entry: the open-file limit, then the mode switch among the arguments.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vortle::daemon {

enum class Mode { Helper, Scan, Daemon, App };

// The chosen mode and the arguments after its switch.
struct ModeChoice {
  Mode mode = Mode::App;
  std::vector<std::string> rest;
  friend bool operator==(const ModeChoice&, const ModeChoice&) = default;
};

// "--helper" wherever it stands, then "--scan", then "--daemon", each searched over every
// argument from the program path on; compared byte for byte.
ModeChoice select_mode(std::span<const std::string> args);

// The soft limit to set for `current`: the smaller of the hard limit and 10240 when the soft
// limit is below 10240; nothing when it is to stay.
std::optional<rlim_t> raised_soft_limit(const rlimit& current);

// Applies raised_soft_limit to RLIMIT_NOFILE; failures are silent.
void raise_open_file_limit();

// The modes that this build does not hold yet (the graphical application): a line on standard
// error and status 2.
int run_unavailable_mode(Mode mode, std::span<const std::string> args);

// main: the limit, the switch, the chosen mode; the process's exit status.
int run_main(int argc, char** argv);

}  // namespace vortle::daemon
