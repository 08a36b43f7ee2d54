/*
 * Starts a program detached by forking twice: the child opens a new session, forks the grandchild
 * and exits at once, so the parent can reap it without waiting for the opener. A close-on-exec
 * pipe brings back the errno of whichever step failed, and end of file without data means the exec
 * succeeded. The program search and the argument vector, which allocate, come before the first
 * fork.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace vortle::platform {

namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually pass the X_OK test as well, so the regular-file test keeps them from being
  // picked.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to run, resolved before forking (the search allocates, which a child of a
// threaded process must not do).
std::expected<std::string, int> resolve_opener() {
  const char* configured = std::getenv(kOpenerVariable);
  std::string name = configured != nullptr && *configured != '\0' ? configured : kDefaultOpener;
  // A name with a slash is not checked here; if it cannot be run, execve's error comes back
  // through the pipe.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round has
  // start 5, equal to the size, and tries the current directory.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

}  // namespace

std::expected<void, std::string> open_with_system(const std::string& target) {
  auto program = resolve_opener();
  if (!program) return std::unexpected(os_error_text(program.error()));

  // The pointers borrow from program and target, which both outlive the fork and exec.
  std::vector<char*> argv{program->data(), const_cast<char*>(target.c_str()), nullptr};

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));

  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error_text(err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    if (::setsid() < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // If one of 0 to 2 was closed at entry, open may have returned that very number, which must
      // then stay open.
      if (null > 2) ::close(null);
    }
    // None of this process's descriptors reach the opener (the report pipe closes on exec too).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  int status = 0;
  // Reaps the short-lived child so that it does not remain a zombie; only an interrupted wait is
  // repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    // Blocks until an error arrives or every write end is gone: the parent's is closed above, the
    // child's goes when it exits, the grandchild's at exec or exit.
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(os_error_text(err));
  return {};
}

}  // namespace vortle::platform
