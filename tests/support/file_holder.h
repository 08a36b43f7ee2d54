// Test processes that hold a file open or mapped, and waiting for a condition: shared by the
// platform's and the engine's tests of writers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace test_support {

// A child process that holds `path` open (or mapped) until destroyed: as user `uid` when given
// (root only), and with `extra_fds` other descriptors opened before it (a process that takes long
// to look at).
class Holder {
 public:
  enum class Mode { Write, Read, SharedWritableMap, PrivateMapOfReadOnly };
  Holder(const std::string& path, Mode mode, std::optional<uid_t> uid = std::nullopt,
         int extra_fds = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      bool ok = true;
      if (extra_fds > 0) {
        const rlim_t room = static_cast<rlim_t>(extra_fds) + 64;
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < room) {
          lim.rlim_cur = room;
          if (lim.rlim_max < room) lim.rlim_max = room;
          ok = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
        }
        const int base = ::open("/dev/null", O_RDONLY);
        for (int i = 1; ok && i < extra_fds; ++i) ok = ::dup(base) >= 0;
      }
      if (uid) ok = ok && ::setresgid(*uid, *uid, *uid) == 0 && ::setresuid(*uid, *uid, *uid) == 0;
      int fd = -1;
      if (mode == Mode::Write) fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (mode == Mode::Read) fd = ::open(path.c_str(), O_RDONLY);
      if (mode == Mode::SharedWritableMap || mode == Mode::PrivateMapOfReadOnly) {
        const bool shared = mode == Mode::SharedWritableMap;
        fd = ::open(path.c_str(), shared ? O_RDWR : O_RDONLY);
        void* m = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                   shared ? MAP_SHARED : MAP_PRIVATE, fd, 0)
                          : MAP_FAILED;
        if (fd >= 0) ::close(fd);  // only the mapping stays
        fd = m == MAP_FAILED ? -1 : 0;
      }
      char c = ok && fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 'n';
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ok_ = c == 'y';
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Whether the kernel lists a lease on inode `ino` as being broken (a writer is waiting for it).
inline bool lease_breaking(std::uint64_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(tail) != std::string::npos)
      return true;
  return false;
}

// Waits (at most a minute) until `done` answers true.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
