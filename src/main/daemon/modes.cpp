/*
 * Raises the descriptor limit, picks a mode from the arguments and turns its outcome into an exit
 * status. The limit comes first, so it already holds when the mode's own code runs. Helper and
 * scan hand their status back through run_main, the daemon branch ends the process itself, and the
 * application mode falls through to run_unavailable_mode.
 */
#include "main/daemon/modes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "estimate/scan_cli.h"
#include "lib/helper/helper_cli.h"
#include "main/daemon/daemon.h"

namespace vortle::daemon {

namespace {
constexpr rlim_t kWantedOpenFiles = 10240;
}

ModeChoice select_mode(std::span<const std::string> args) {
  for (const auto& [word, mode] :
       {std::pair{"--helper", Mode::Helper}, std::pair{"--scan", Mode::Scan},
        std::pair{"--daemon", Mode::Daemon}}) {
    // The search goes by switch, not by position: `--scan --helper x` selects the helper with {x},
    // while `--helper --scan x` gives it {--scan, x}.
    auto it = std::find(args.begin(), args.end(), word);
    if (it == args.end()) continue;
    if (mode == Mode::Daemon) return {mode, {}};
    return {mode, std::vector<std::string>(it + 1, args.end())};
  }
  return {Mode::App, {}};
}

std::optional<rlim_t> raised_soft_limit(const rlimit& current) {
  // A soft limit of 256 under a hard limit of 4096 becomes 4096, and under an unlimited one 10240;
  // a soft limit of 10240 or more stays.
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < kWantedOpenFiles) {
    return current.rlim_max == RLIM_INFINITY ? kWantedOpenFiles
                                             : std::min(current.rlim_max, kWantedOpenFiles);
  }
  return std::nullopt;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (auto soft = raised_soft_limit(limit)) {
    // The hard limit goes back as it was read, so no privilege is needed.
    limit.rlim_cur = *soft;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run_unavailable_mode(Mode mode, std::span<const std::string> args) {
  (void)args;
  switch (mode) {
    case Mode::App:
      std::fputs("vortle: the graphical application is not available in this build\n", stderr);
      return 2;
    case Mode::Helper:
    case Mode::Daemon:
    case Mode::Scan:
      break;
  }
  return 2;
}

int run_main(int argc, char** argv) {
  raise_open_file_limit();
  const std::vector<std::string> args(argv, argv + argc);
  const ModeChoice choice = select_mode(args);
  switch (choice.mode) {
    case Mode::Helper: {
      const int status = lib::run_helper_cli(choice.rest);
      std::cout.flush();
      return status;
    }
    case Mode::Daemon:
      run_helper_daemon();
      // Connection threads may still be inside an operation; they end with the process, before
      // any static object is torn down under them.
      std::fflush(nullptr);
      // _Exit runs no static destructors and may leave stdio buffers unwritten, hence the flush
      // before it.
      std::_Exit(0);
    case Mode::Scan: {
      const int status = estimate::run_scan_command(choice.rest);
      std::cout.flush();
      return status;
    }
    case Mode::App:
      break;
  }
  return run_unavailable_mode(choice.mode, choice.rest);
}

}  // namespace vortle::daemon
