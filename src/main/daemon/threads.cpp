/*
 * Starts a thread with a chosen stack size, passing its body through the single pointer
 * pthread_create offers: the body is moved to the heap, and run_body takes it over and frees it
 * once it has run.
 */
#include "main/daemon/threads.h"

#include <memory>

namespace vortle::daemon {

std::size_t connection_stack_size() {
  constexpr std::size_t kStack = 2u << 20;
#if defined(__SANITIZE_ADDRESS__)
  return kStack * 4;
#else
  return kStack;
#endif
}

namespace {
void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

std::expected<pthread_t, int> start_thread(std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  ::pthread_attr_setstacksize(&attr, connection_stack_size());
  if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t thread{};
  const int e = ::pthread_create(&thread, &attr, run_body, arg);
  ::pthread_attr_destroy(&attr);
  // No thread started, so run_body will not free the body.
  if (e != 0) {
    delete arg;
    return std::unexpected(e);
  }
  return thread;
}

}  // namespace vortle::daemon
