#include "qos/tool_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/qos_thread.h"

extern char** environ;

namespace vortle::qos {

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

OsError os_error(int err) { return OsError{err, os_error_text(err)}; }

std::string num_threads_arg() { return "--num_threads=0"; }

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a descriptor to its end. Answers 0 or the error number of the failed read.
int drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// The utility class for a thread or a child: its nice value and I/O priority. A task that has
// already ended (ESRCH) or a nice value we may not lower (EPERM) leaves it as it is.
void task_to_utility(pid_t tid) {
  const platform::qos_class_t utility = platform::QOS_CLASS_UTILITY;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), platform::qos_nice_value(utility));
  constexpr int kIoprioWhoProcess = 1;
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, platform::qos_io_priority(utility));
}

// posix_spawn from a short-lived thread already at the utility class: Linux keeps nice values
// and I/O priorities per thread and a child copies its spawning thread's, so the tool runs at
// utility from its first instruction. Setting them on the child after the spawn would race with
// the child's own start.
int spawn_at_utility(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[]) {
  int rc = 0;
  try {
    std::thread spawner([&] {
      task_to_utility(static_cast<pid_t>(::gettid()));
      rc = posix_spawn(pid, path, actions, attr, argv, environ);
    });
    spawner.join();
    return rc;
  } catch (...) {
  }
  // No thread to spare: spawn from here and lower the child afterwards, as close as we can.
  rc = posix_spawn(pid, path, actions, attr, argv, environ);
  if (rc == 0) task_to_utility(*pid);
  return rc;
}

}  // namespace

std::expected<ToolOutput, OsError> wait_with_output(pid_t pid, int stdout_fd, int stderr_fd) {
  std::string err_bytes;
  bool reader_ok = false;
  std::thread reader;
  try {
    reader = std::thread([&err_bytes, &reader_ok, stderr_fd] {
      try {
        std::string bytes;
        (void)drain(stderr_fd, bytes);  // a read error keeps what was read
        err_bytes = std::move(bytes);
        reader_ok = true;
      } catch (...) {
      }
      ::close(stderr_fd);
    });
  } catch (...) {
    // No thread: read standard error after standard output (a chatty tool may then block; the
    // read below still ends when the child exits and closes its ends).
  }
  std::string out_bytes;
  int read_err = 0;
  try {
    read_err = drain(stdout_fd, out_bytes);
  } catch (...) {
    read_err = ENOMEM;
  }
  ::close(stdout_fd);
  if (reader.joinable()) {
    reader.join();
  } else {
    std::string bytes;
    try {
      (void)drain(stderr_fd, bytes);
      err_bytes = std::move(bytes);
      reader_ok = true;
    } catch (...) {
    }
    ::close(stderr_fd);
  }
  if (!reader_ok) err_bytes.clear();

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (read_err != 0) return std::unexpected(os_error(read_err));
  return ToolOutput{std::move(out_bytes), std::move(err_bytes), status};
}

std::expected<ToolOutput, OsError> spawn_with_qos(const std::string& program,
                                                  const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) {
    return std::unexpected(OsError{EINVAL, "nul byte in argument"});
  }
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(OsError{EINVAL, "nul byte in argument"});
    }
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return std::unexpected(os_error(e));
  }
  auto close_all = [&] {
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }
  rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    close_all();
    return std::unexpected(os_error(rc));
  }
  // The child starts with default signal handling and no blocked signal, whatever this process
  // ignores (the broken-pipe signal) or the calling thread blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) rc = spawn_at_utility(&pid, program.c_str(), &actions, &attr, argv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  const int out_fd = out_pipe[0];
  const int err_fd = err_pipe[0];
  out_pipe[0] = err_pipe[0] = -1;
  return wait_with_output(pid, out_fd, err_fd);
}

}  // namespace vortle::qos
