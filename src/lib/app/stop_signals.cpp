#include "lib/app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vortle::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the armed object's pipe: a signal handler can reach nothing else.
std::atomic<int> g_pipe_write{-1};
struct sigaction g_previous[3];

void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

int signal_exit_status(int signal) { return 128 + signal; }

StopSignals::StopSignals(std::function<void(int)> on_stop) : on_stop_(std::move(on_stop)) {
  if (::pipe(pipe_) != 0) return;
  ::fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_[1], F_SETFD, FD_CLOEXEC);
  // A handler must never wait: a full pipe drops the byte instead (the reader has enough).
  ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
  g_pipe_write.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  armed_ = true;
  thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() { disarm(); }

void StopSignals::watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || b == 0) return;  // disarmed
    int expected = 0;
    if (!received_.compare_exchange_strong(expected, b)) _exit(signal_exit_status(b));
    if (on_stop_) on_stop_(b);
    // Stay and read: a second signal while the work winds down ends the process.
  }
}

void StopSignals::disarm() {
  if (!armed_) return;
  armed_ = false;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_pipe_write.store(-1);
  // The zero byte wakes the reader; where it cannot be written (a full pipe, a failed write),
  // closing the only write end wakes it all the same, with the end of the pipe, so the join
  // never waits for ever.
  const unsigned char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  ::close(pipe_[1]);
  pipe_[1] = -1;
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  pipe_[0] = -1;
}

int StopSignals::finish(int status) {
  disarm();
  const int sig = received_.load();
  if (sig == 0) return status;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  return signal_exit_status(sig);
}

}  // namespace vortle::app
