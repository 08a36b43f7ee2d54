#include <csignal>
#include <string>
#include <vector>

#include "main/daemon/modes.h"
#include "main/window_loader/window_module.h"

int main(int argc, char** argv) {
  // A write to a socket or pipe whose reader has gone must fail with EPIPE, not end the process;
  // both ends of the helper protocol rely on it.
  std::signal(SIGPIPE, SIG_IGN);
  // Without a mode argument the process is the graphical application, whose code is opened only
  // now: the other modes never load it.
  if (vortle::daemon::select_mode(std::vector<std::string>(argv, argv + argc)).mode ==
      vortle::daemon::Mode::App) {
    vortle::daemon::raise_open_file_limit();
    return vortle::window_loader::run_window(argc, argv);
  }
  return vortle::daemon::run_main(argc, argv);
}
