#include "updates/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/entropy.h"

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".vortle-update-";

// The staging folders in use, for the stop-signal handler, which can reach nothing else: a table
// of fixed size in static storage, the one piece of process-wide state signals leave no way
// around.
enum SlotState : int { kFree, kClaimed, kActive, kMoving, kCleaning, kCleaned, kClosing };
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;  // a child forked meanwhile inherits the table, not the install
  char path[PATH_MAX] = {};
};
std::array<Slot, 8> g_slots;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::mutex g_handlers_mutex;  // guards the two below; never taken in the handler
int g_active = 0;             // slots in use; the handlers are ours while above 0
std::array<struct sigaction, 3> g_previous{};
std::array<bool, 3> g_installed{};

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes `name` under `parent` and all below it with system calls alone (a signal handler may
// run it). Links are removed, never followed. Very deep trees are left for the next sweep.
void remove_tree_at(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth > 32) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[1024];
  for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (!is_dot(d->d_name)) remove_tree_at(fd, d->d_name, depth + 1);
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void on_stop_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const pid_t self = ::getpid();
  for (Slot& slot : g_slots) {
    int expected = kActive;
    if (slot.owner == self && slot.state.compare_exchange_strong(expected, kCleaning)) {
      remove_tree_at(AT_FDCWD, slot.path, 0);
      slot.state.store(kCleaned);
    }
  }
  std::size_t i = 0;
  while (kSignals[i] != sig) ++i;
  const struct sigaction& previous = g_previous[i];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // The signal ends the process as it would have: it is blocked until this handler returns.
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
  errno = saved;
}

// Takes a slot for `path` and makes the handlers ours while any slot is in use. A signal the
// process ignores stays ignored, and nothing is removed for it.
int claim_slot(const fs::path& path) {
  if (path.native().size() >= PATH_MAX) return -1;
  std::lock_guard lock(g_handlers_mutex);
  for (std::size_t s = 0; s < g_slots.size(); ++s) {
    int expected = kFree;
    if (!g_slots[s].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_slots[s].path, path.c_str(), path.native().size() + 1);
    g_slots[s].owner = ::getpid();
    if (g_active++ == 0) {
      for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction current {};
        ::sigaction(kSignals[i], nullptr, &current);
        g_installed[i] = !(!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
        if (!g_installed[i]) continue;
        g_previous[i] = current;
        struct sigaction sa {};
        sa.sa_sigaction = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(kSignals[i], &sa, nullptr);
      }
    }
    g_slots[s].state.store(kActive);
    return static_cast<int>(s);
  }
  return -1;  // more installs at once than slots: the sweep is left to clean up after a signal
}

void release_slot(int s) {
  Slot& slot = g_slots[static_cast<std::size_t>(s)];
  for (;;) {
    int expected = slot.state.load();
    if (expected == kCleaning) {
      std::this_thread::yield();  // a handler is removing the folder
      continue;
    }
    if (slot.state.compare_exchange_strong(expected, kClosing)) break;
  }
  std::lock_guard lock(g_handlers_mutex);
  if (--g_active == 0) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (!g_installed[i]) continue;
      struct sigaction current {};
      ::sigaction(kSignals[i], nullptr, &current);
      // Put back only what we replaced: a later owner of the signal keeps it.
      if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_stop_signal)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
  }
  slot.state.store(kFree);
}

// Opens and locks the folder at `path` only when it is still the one just looked at.
int lock_folder(const fs::path& path, const struct stat& seen, bool wait) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
      st.st_ino != seen.st_ino || st.st_dev != seen.st_dev || st.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int sweep_stale_staging(const fs::path& folder) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!p.filename().native().starts_with(kPrefix)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = lock_folder(p, st, false);
    if (fd < 0) continue;  // a running install holds it, or it went meanwhile
    std::error_code rm;
    fs::remove_all(p, rm);
    ::close(fd);
    if (!rm) ++removed;
  }
  return removed;
}

std::expected<Staging, std::string> Staging::create(const fs::path& folder) {
  std::error_code ec;
  const fs::path where = fs::absolute(folder, ec);
  if (ec) return std::unexpected("The folder " + folder.string() + " cannot be found");
  sweep_stale_staging(where);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto name = platform::random_uuid();
    if (!name) return std::unexpected("the system's random source failed");
    fs::path path = where / (std::string(kPrefix) + *name);
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
    struct stat st {};
    const int fd = ::lstat(path.c_str(), &st) == 0 ? lock_folder(path, st, true) : -1;
    if (fd < 0) continue;  // a sweep took it between its making and its locking
    const int slot = claim_slot(path);
    return Staging(std::move(path), fd, slot);
  }
  return std::unexpected("the staging folder was removed as it was made");
}

Staging::Staging(Staging&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_), slot_(other.slot_) {
  other.path_.clear();
  other.lock_fd_ = -1;
  other.slot_ = -1;
}

Staging::~Staging() {
  if (slot_ >= 0) release_slot(slot_);
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool Staging::begin_move() {
  if (slot_ < 0) return true;
  int expected = kActive;
  return g_slots[static_cast<std::size_t>(slot_)].state.compare_exchange_strong(expected, kMoving);
}

void Staging::end_move() {
  if (slot_ < 0) return;
  int expected = kMoving;
  g_slots[static_cast<std::size_t>(slot_)].state.compare_exchange_strong(expected, kActive);
}

}  // namespace vortle::updates
