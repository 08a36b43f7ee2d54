/*
 * Interrupts a blocked thread with a signal whose number both functions take from one helper. The
 * handler must be installed before the first send, because a real-time signal's default action
 * ends the whole process.
 */
#include "main/daemon/interrupt.h"

#include <signal.h>

#include <mutex>

namespace vortle::daemon {
namespace {

int interrupt_signal() { return SIGRTMIN + 3; }

void do_nothing(int) {}

}  // namespace

void install_worker_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = do_nothing;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the waiting call fails with EINTR
    ::sigaction(interrupt_signal(), &sa, nullptr);
  });
}

void interrupt_thread(pthread_t thread) { ::pthread_kill(thread, interrupt_signal()); }

}  // namespace vortle::daemon
