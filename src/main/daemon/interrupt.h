// Waking a connection's worker out of a system call that would wait for ever on the caller's
// behalf (an open of a FIFO, a lock): a signal whose handler does nothing, installed without
// SA_RESTART, makes the call fail with EINTR. It is sent only to the worker of a connection
// that was cancelled.
#pragma once

#include <pthread.h>

namespace vortle::daemon {

// Installs the handler (once per process).
void install_worker_interrupt();
// Sends the signal to `thread`.
void interrupt_thread(pthread_t thread);

}  // namespace vortle::daemon
