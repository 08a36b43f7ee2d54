#include "updates/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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
  int parent_fd = -1;
  int dir_fd = -1;
  char name[NAME_MAX + 1] = {};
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

// Where a folder lies: its device, and its mount when the system tells it (two mounts of one
// file system share the device).
struct Where {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mnt = 0;
  bool has_mnt = false;
};

bool where_of(int fd, Where& out) {
  struct ::statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_TYPE | STATX_MNT_ID,
              &stx) != 0 ||
      !S_ISDIR(stx.stx_mode))
    return false;
  out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.ino = stx.stx_ino;
  out.has_mnt = (stx.stx_mask & STATX_MNT_ID) != 0;
  out.mnt = out.has_mnt ? stx.stx_mnt_id : 0;
  return true;
}

bool same_mount(const Where& a, const Where& b) {
  return a.dev == b.dev && (!a.has_mnt || !b.has_mnt || a.mnt == b.mnt);
}

// Whether `name` under `parent` is still the folder `seen`, not a link or another folder put in
// its place.
bool still_there(int parent, const char* name, const Where& seen) {
  struct stat st {};
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_ino == seen.ino && st.st_dev == seen.dev;
}

// Removes all below the open folder `fd` (which lies at `top`'s mount) with system calls alone,
// so that a signal handler may run it. Links are removed, never followed; a folder on another
// mount is left whole, and so is a tree deeper than `depth_left`.
void remove_below(int fd, const Where& top, int depth_left) {
  alignas(8) char buf[1024];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (is_dot(d->d_name)) continue;
      if (::unlinkat(fd, d->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
      if (depth_left == 0) continue;
      const int child = ::openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      Where w;
      if (where_of(child, w) && same_mount(w, top)) {
        remove_below(child, top, depth_left - 1);
        if (still_there(fd, d->d_name, w)) ::unlinkat(fd, d->d_name, AT_REMOVEDIR);
      }
      ::close(child);
    }
  }
}

// Removes all below the open folder `top_fd` (which lies at `top`'s mount) however deep it goes,
// without a bound on the stack: the path down is kept as a list of levels, each the folder's
// descriptor while few are open and its identity always, so a level whose descriptor was let go
// is opened again from the one below it through ".." and checked to be the same folder. Links
// are removed, never followed; a folder on another mount, or one that cannot be emptied, is
// left. Not for a signal handler: it allocates.
void remove_tree(int top_fd, const Where& top) {
  struct Level {
    int fd = -1;  // -1: let go, to be opened again on the way back
    Where where;
    std::string name;  // its entry in the level above
  };
  // Descriptors kept open at once; deeper levels are reopened on the way back.
  constexpr std::size_t kOpen = 64;
  std::vector<Level> path;
  path.push_back({::dup(top_fd), top, {}});
  if (path.back().fd < 0) return;
  // Folders that could not be emptied: not entered again.
  std::vector<std::pair<dev_t, ino_t>> kept;
  alignas(8) char buf[4096];
  while (!path.empty()) {
    Level& here = path.back();
    bool descended = false;
    ::lseek(here.fd, 0, SEEK_SET);
    for (ssize_t n; !descended && (n = ::getdents64(here.fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n && !descended;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (is_dot(d->d_name)) continue;
        if (::unlinkat(here.fd, d->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        const int child =
            ::openat(here.fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        Where w;
        const bool enter =
            where_of(child, w) && same_mount(w, top) &&
            std::find(kept.begin(), kept.end(), std::pair{w.dev, w.ino}) == kept.end();
        if (!enter) {
          ::close(child);
          continue;
        }
        if (path.size() >= kOpen) {
          Level& far = path[path.size() - kOpen];
          if (far.fd >= 0) ::close(far.fd);
          far.fd = -1;
        }
        path.push_back({child, w, d->d_name});
        descended = true;
      }
    }
    if (descended) continue;
    // This level is as empty as it gets: back to the one above, which removes its entry.
    Level done = std::move(path.back());
    path.pop_back();
    if (path.empty()) {
      ::close(done.fd);
      break;
    }
    Level& above = path.back();
    if (above.fd < 0) {
      const int up = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      Where w;
      if (up < 0 || !where_of(up, w) || w.dev != above.where.dev || w.ino != above.where.ino) {
        // Moved meanwhile: what is left waits for the next sweep.
        if (up >= 0) ::close(up);
        ::close(done.fd);
        for (Level& l : path) {
          if (l.fd >= 0) ::close(l.fd);
        }
        return;
      }
      above.fd = up;
    }
    ::close(done.fd);
    if (!still_there(above.fd, done.name.c_str(), done.where) ||
        ::unlinkat(above.fd, done.name.c_str(), AT_REMOVEDIR) != 0) {
      kept.emplace_back(done.where.dev, done.where.ino);
    }
  }
}

// Removes the folder held open as `fd`, named `name` under `parent`: what lies below it through
// the descriptor, then the entry itself only while the name still leads to that folder. Answers
// whether the entry is gone. A signal handler passes the depth it can go to; without one the
// removal has no bound.
bool remove_checked(int parent, const char* name, int fd, int depth_left = -1) {
  Where top, above;
  if (!where_of(fd, top) || !where_of(parent, above) || !same_mount(top, above)) return false;
  if (depth_left < 0) {
    remove_tree(fd, top);
  } else {
    remove_below(fd, top, depth_left);
  }
  return still_there(parent, name, top) && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// A signal handler runs on whatever stack the stopped thread has and may not allocate: it goes
// only this deep, and leaves the rest to the next sweep or to the install's own end.
constexpr int kHandlerDepth = 32;

void on_stop_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  const pid_t self = ::getpid();
  for (Slot& slot : g_slots) {
    int expected = kActive;
    if (slot.owner == self && slot.state.compare_exchange_strong(expected, kCleaning)) {
      remove_checked(slot.parent_fd, slot.name, slot.dir_fd, kHandlerDepth);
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
int claim_slot(int parent_fd, const std::string& name, int dir_fd) {
  if (name.size() > NAME_MAX) return -1;
  std::lock_guard lock(g_handlers_mutex);
  for (std::size_t s = 0; s < g_slots.size(); ++s) {
    int expected = kFree;
    if (!g_slots[s].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_slots[s].name, name.c_str(), name.size() + 1);
    g_slots[s].parent_fd = parent_fd;
    g_slots[s].dir_fd = dir_fd;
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

// Opens and locks the folder `name` under `parent` only when it is still the one just looked at.
int lock_folder(int parent, const char* name, const struct stat& seen, bool wait) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
      st.st_ino != seen.st_ino || st.st_dev != seen.st_dev || st.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int sweep_at(int parent) {
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(parent))) {
    while (const struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(kPrefix)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const int fd = lock_folder(parent, name.c_str(), st, false);
    if (fd < 0) continue;  // a running install holds it, or it went meanwhile
    if (remove_checked(parent, name.c_str(), fd)) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace

int sweep_stale_staging(const fs::path& folder) {
  const int parent = open_folder(folder);
  if (parent < 0) return 0;
  const int removed = sweep_at(parent);
  ::close(parent);
  return removed;
}

std::expected<Staging, std::string> Staging::create(const fs::path& folder) {
  std::error_code ec;
  const fs::path where = fs::absolute(folder, ec);
  const int parent = ec ? -1 : open_folder(where);
  if (parent < 0) return std::unexpected("The folder " + folder.string() + " cannot be found");
  sweep_at(parent);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto uuid = platform::random_uuid();
    if (!uuid) {
      ::close(parent);
      return std::unexpected("the system's random source failed");
    }
    const std::string name = std::string(kPrefix) + *uuid;
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      const std::string why = std::strerror(errno);
      ::close(parent);
      return std::unexpected(why);
    }
    struct stat st {};
    const int fd = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? lock_folder(parent, name.c_str(), st, true)
                       : -1;
    if (fd < 0) continue;  // a sweep took it between its making and its locking
    const int slot = claim_slot(parent, name, fd);
    return Staging(where / name, parent, fd, slot);
  }
  ::close(parent);
  return std::unexpected("the staging folder was removed as it was made");
}

Staging::Staging(Staging&& other) noexcept
    : path_(std::move(other.path_)),
      parent_fd_(other.parent_fd_),
      lock_fd_(other.lock_fd_),
      slot_(other.slot_) {
  other.path_.clear();
  other.parent_fd_ = -1;
  other.lock_fd_ = -1;
  other.slot_ = -1;
}

Staging::~Staging() {
  // Whatever a stop signal left undone is finished here; the folder is found by the descriptor
  // held since its making, so a folder put in its place later is left alone.
  if (slot_ >= 0) release_slot(slot_);
  if (lock_fd_ >= 0) {
    remove_checked(parent_fd_, path_.filename().c_str(), lock_fd_);
    ::close(lock_fd_);
  }
  if (parent_fd_ >= 0) ::close(parent_fd_);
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
