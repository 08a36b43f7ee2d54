/*
 * Hooks run with the slot's mutex held, so once a hook is cleared or replaced, the old one is not
 * running and cannot start. A hook must not call these functions on its own slot, as the mutex is
 * not recursive.
 */
#include "main/daemon/cancel_slot.h"

namespace vortle::daemon {

void request_cancel(CancelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.cancelled = true;
  if (slot.on_cancel) slot.on_cancel();
  if (slot.interrupt) slot.interrupt();
}

void interrupt_worker(CancelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (slot.interrupt) slot.interrupt();
}

void set_interrupt(CancelSlot& slot, std::function<void()> interrupt) {
  // Declared before the lock, so the old function is destroyed after the mutex is released.
  std::function<void()> old;
  std::lock_guard lock(slot.mutex);
  old.swap(slot.interrupt);
  slot.interrupt = std::move(interrupt);
}

bool is_cancelled(CancelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.cancelled;
}

void set_on_cancel(CancelSlot& slot, std::function<void()> hook) {
  std::lock_guard lock(slot.mutex);
  if (slot.cancelled && hook) hook();
  slot.on_cancel = std::move(hook);
}

void clear_on_cancel(CancelSlot& slot) {
  std::function<void()> old;
  std::lock_guard lock(slot.mutex);
  old.swap(slot.on_cancel);
}

}  // namespace vortle::daemon
