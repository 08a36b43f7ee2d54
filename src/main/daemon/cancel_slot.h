// The cancel state of one helper connection, shared by its reader and its worker.
#pragma once

#include <functional>
#include <mutex>

namespace vortle::daemon {

// One mutex guards both fields. `cancelled` is set once and never cleared; `on_cancel` is the
// hook of the compress now running, which sets that operation's cancelled flag.
struct CancelSlot {
  std::mutex mutex;
  bool cancelled = false;
  std::function<void()> on_cancel;
  // Wakes the connection's worker out of a system call that waits (see interrupt.h); set while
  // the worker lives.
  std::function<void()> interrupt;
};

// Sets `cancelled`, calls the installed hook (which stays installed) and interrupts the worker.
void request_cancel(CancelSlot& slot);
// Interrupts the worker again, for a wait it entered after the cancel.
void interrupt_worker(CancelSlot& slot);
void set_interrupt(CancelSlot& slot, std::function<void()> interrupt);
bool is_cancelled(CancelSlot& slot);
// Installs `hook` in place of any earlier one; calls it at once when the slot is already
// cancelled, so that a cancel cannot fall between installing and starting the operation.
void set_on_cancel(CancelSlot& slot, std::function<void()> hook);
// Drops the hook; `cancelled` stays.
void clear_on_cancel(CancelSlot& slot);

}  // namespace vortle::daemon
