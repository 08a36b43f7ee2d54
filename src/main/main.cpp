#include <csignal>

#include "main/daemon/modes.h"

int main(int argc, char** argv) {
  // A write to a socket or pipe whose reader has gone must fail with EPIPE, not end the process;
  // both ends of the helper protocol rely on it.
  std::signal(SIGPIPE, SIG_IGN);
  return vortle::daemon::run_main(argc, argv);
}
