#include "main/daemon/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "brimfold/src/error.h"
#include "brimfold/src/staging.h"
#include "lib/helper/helper_socket.h"
#include "lib/helper/helper_wire.h"
#include "main/daemon/state_dir.h"
#include "main/daemon/threads.h"
#include "platform/admin_group.h"
#include "platform/launchd.h"
#include "platform/peer_identity.h"
#include "platform/qos_thread.h"
#include "qos/qos.h"

namespace vortle::daemon {

using brimfold::os_error_text;

namespace {

int set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

std::string listener_failure(const std::string& path, const std::string& error) {
  return "Failed to create unix listener at " + path + ": " + error + "\n";
}

// First of: the launchd socket, LISTEN_FD, a socket of our own. Nothing means "go on".
std::expected<std::optional<int>, std::string> activated_socket() {
  int* fds = nullptr;
  std::size_t count = 0;
  const int e = platform::launch_activate_socket(kHelperSocketName, &fds, &count);
  if (e == ENOENT || e == ESRCH) return std::optional<int>{};
  if (e != 0) return std::unexpected("launch_activate_socket failed: " + os_error_text(e) + "\n");
  if (count == 0) {
    std::free(fds);
    return std::optional<int>{};
  }
  const int kept = fds[0];
  for (std::size_t i = 1; i < count; ++i) ::close(fds[i]);
  std::free(fds);
  if (int b = set_blocking(kept); b != 0) {
    ::close(kept);
    return std::unexpected("launch_activate_socket failed: " + os_error_text(b) + "\n");
  }
  return std::optional<int>(kept);
}

std::expected<int, std::string> own_socket(const std::string& path) {
  ::unlink(path.c_str());
  auto fd = lib::local_stream_socket();
  if (!fd) return std::unexpected(listener_failure(path, fd.error().to_string()));
  auto fail = [&](const std::string& text) {
    ::close(*fd);
    return std::unexpected(listener_failure(path, text));
  };
  auto addr = lib::unix_address(path);
  if (!addr) return fail(addr.error().to_string());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0)
    return fail(os_error_text(errno));
  // The largest backlog the system allows.
  if (::listen(*fd, -1) != 0) return fail(os_error_text(errno));
  if (int e = set_blocking(*fd); e != 0) return fail(os_error_text(e));
  // Every local user may connect; the peer check decides who is served.
  if (::chmod(path.c_str(), 0666) != 0) return fail(os_error_text(errno));
  return *fd;
}

std::expected<int, std::string> obtain_listener(const std::string& path) {
  auto activated = activated_socket();
  if (!activated) return std::unexpected(activated.error());
  if (*activated) return **activated;
  const char* inherited = std::getenv("LISTEN_FD");
  if (inherited != nullptr && lib::is_valid_utf8(inherited)) {
    if (auto fd = parse_listen_fd(inherited)) {
      if (int e = set_blocking(*fd); e != 0) {
        ::close(*fd);
        return std::unexpected(listener_failure(path, os_error_text(e)));
      }
      return *fd;
    }
  }
  return own_socket(path);
}

// Has every worker of the process-wide pool started now, as the daemon's own identity. A thread
// inherits the identity of the thread that creates it, and the pool would otherwise create its
// workers at the first parallel encode, from a connection worker switched to its caller: they
// would keep that caller's ids for the daemon's life.
void start_pool_threads_as_daemon() {
  qos::ensure_global_pool();
  const std::size_t n = qos::pool_thread_count();
  std::mutex m;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  qos::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const auto&) {
      // Each item holds its thread until all have one, so that n threads must exist; bounded,
      // so that a pool that cannot grow that far does not stop the start.
      std::unique_lock lock(m);
      ++arrived;
      all_in.notify_all();
      all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= n; });
    });
  });
}

// While the pool starts, an exception that escapes any thread ends the start as a failure with
// a message: the pool creates some of its workers from threads of its own, where a thread the
// system refuses throws with nobody to catch it.
class StartFailureGuard {
 public:
  StartFailureGuard() : previous_(std::set_terminate(&StartFailureGuard::fail)) {}
  StartFailureGuard(const StartFailureGuard&) = delete;
  StartFailureGuard& operator=(const StartFailureGuard&) = delete;
  ~StartFailureGuard() { std::set_terminate(previous_); }

  static std::string message(const char* what) {
    return std::string("Failed to start the helper's threads: ") + what + "\n";
  }

 private:
  [[noreturn]] static void fail() {
    // The first thread here says why and ends the process; any other waits for it to.
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (said.test_and_set()) {
      for (;;) ::pause();
    }
    {
      std::string what = "an unknown fault";
      try {
        if (auto e = std::current_exception()) std::rethrow_exception(e);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::fputs(message(what.c_str()).c_str(), stderr);
      std::fflush(stderr);
    }
    std::_Exit(1);
  }
  std::terminate_handler previous_;
};

void pause_after_failed_accept() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

std::optional<int> parse_listen_fd(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  if (*begin == '+') ++begin;  // from_chars takes '-' but not '+'
  if (begin == end || *begin == '+') return std::nullopt;
  std::int32_t value = 0;
  auto [p, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || p != end) return std::nullopt;
  if (value < 0) return std::nullopt;
  return value;
}

std::expected<HelperDaemon, std::string> HelperDaemon::start(const DaemonConfig& config) {
  HelperDaemon d;
  d.socket_path_ = lib::helper_socket_path();
  d.policy_ = config.policy;
  if (!d.policy_.admin_gid) {
    d.policy_.admin_gid = platform::admin_group();
    if (!d.policy_.admin_gid)
      std::fputs(
          "No administrators' group on this machine: every caller is served with its own "
          "rights\n",
          stderr);
  }
  d.registry_ = std::make_shared<ConnectionRegistry>(config.limits);
  // Request lines of up to 1 MiB come and go on many threads at once: blocks that large are
  // mapped and unmapped each time, instead of the allocator raising its threshold and keeping
  // them in per-thread arenas after they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A session leader that some open makes a terminal's controlling process would be ended by
  // the terminal's hangup; the daemon has no terminal to lose.
  std::signal(SIGHUP, SIG_IGN);
  // The state folder is checked before anything runs that might use it.
  const std::string state = config.state_dir.empty() ? state_dir_setting() : config.state_dir;
  std::shared_ptr<const StateDir> state_dir;
  if (!state.empty()) {
    auto opened = open_state_dir(state);
    if (!opened) return std::unexpected(opened.error());
    state_dir = std::move(*opened);
    if (::geteuid() == 0) {
      auto staging = open_staging_folder(*state_dir);
      if (!staging) return std::unexpected(staging.error());
      brimfold::set_root_staging_folder(std::move(*staging));
    }
  }
  try {
    const StartFailureGuard guard;
    start_pool_threads_as_daemon();
  } catch (const std::exception& e) {
    return std::unexpected(StartFailureGuard::message(e.what()));
  }
  if (state_dir) d.policy_.staging = std::make_shared<StagingRecord>(std::move(state_dir));
  // The engine would stage in TMPDIR first; the daemon's staging goes to its other choices. What
  // was staged there before is still swept.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string old_tmpdir = tmpdir != nullptr ? tmpdir : "";
  ::unsetenv("TMPDIR");

  auto auth = config.required_executable ? PeerAuth::of_executable(*config.required_executable)
                                         : PeerAuth::of_self();
  if (!auth)
    return std::unexpected("Failed to read the helper's own code: " + os_error_text(auth.error()) +
                           "\n");
  d.peer_auth_ = std::make_shared<const PeerAuth>(*auth);

  auto listener = obtain_listener(d.socket_path_);
  if (!listener) return std::unexpected(listener.error());
  d.listener_ = *listener;
  d.start_sweeps(config, old_tmpdir);
  return d;
}

void HelperDaemon::start_sweeps(const DaemonConfig& config, const std::string& old_tmpdir) {
  // Staging files that a killed operation left behind: in the daemon's own staging folders, in
  // the callers' (staged with their rights), and beside the files where operations staged. Users
  // choose how much of that there is, so it is swept while the daemon serves rather than before.
  // That is safe: a staging file is removed only once it is older than the moment between its
  // clone and its lock, and never while an operation holds it locked.
  auto sweep = [sweep_staging = config.sweep_staging, min_age = config.staging_min_age, old_tmpdir,
                record = policy_.staging, stop = stop_] {
    platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);
    if (sweep_staging) {
      if (!old_tmpdir.empty()) (void)brimfold::sweep_stale_staging(old_tmpdir, min_age);
      (void)brimfold::sweep_own_staging(min_age);
      if (!stop->load()) (void)sweep_callers_staging(min_age);
    }
    if (record && !stop->load()) (void)record->sweep(min_age, [&] { return stop->load(); });
  };
  try {
    sweeper_ = std::thread(sweep);
  } catch (const std::system_error&) {
    // No thread to spare: swept here, before serving.
    sweep();
  }
}

void HelperDaemon::wait_for_start_sweeps() {
  if (sweeper_.joinable()) sweeper_.join();
}

HelperDaemon::HelperDaemon(HelperDaemon&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      listener_(std::exchange(other.listener_, -1)),
      peer_auth_(std::move(other.peer_auth_)),
      stop_(std::move(other.stop_)),
      policy_(other.policy_),
      registry_(std::move(other.registry_)),
      sweeper_(std::move(other.sweeper_)) {}

HelperDaemon::~HelperDaemon() {
  if (sweeper_.joinable()) {
    // Whatever is left unswept stays recorded for the next start.
    stop_->store(true);
    sweeper_.join();
  }
  if (listener_ >= 0) ::close(listener_);
}

void HelperDaemon::serve() {
  platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);
  while (!stop_->load()) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 || peer.sun_family != AF_UNIX) {
      if (fd >= 0) ::close(fd);
      if (stop_->load()) break;
      pause_after_failed_accept();
      continue;
    }
    if (stop_->load()) {
      ::close(fd);
      break;
    }
    // The caps are applied here, before a thread is spent on the connection.
    auto cred = platform::local_peer_cred(fd);
    if (!cred) {
      ::close(fd);
      continue;
    }
    auto ticket = registry_->admit(cred->cr_uid);
    if (!ticket) {
      (void)lib::write_json_line(fd, lib::Json{{"error", ticket.error()}, {"type", "error"}});
      ::close(fd);
      continue;
    }
    ConnectionContext context;
    context.ticket = std::move(*ticket);
    context.limits = registry_->limits();
    context.held = registry_->held();
    if (!socket_path_.empty()) context.socket_path = socket_path_;
    context.peer_auth = peer_auth_;
    context.stop = stop_;
    context.policy = policy_;
    context.socket = fd;
    context.listener = listener_;
    auto thread = start_thread([context]() { handle_helper_connection(context); }, true);
    if (!thread) {
      // The connection cannot be served; say so, and let the next one try again shortly.
      std::fprintf(stderr, "Failed to start a connection thread: %s\n",
                   os_error_text(thread.error()).c_str());
      ::close(fd);
      pause_after_failed_accept();
    }
  }
  ::close(listener_);
  listener_ = -1;
  registry_->drain();
}

void HelperDaemon::stop() {
  stop_->exchange(true);
  if (!socket_path_.empty()) {
    if (auto fd = lib::connect_socket_path(socket_path_)) ::close(*fd);
  }
}

void run_helper_daemon() {
  auto daemon = HelperDaemon::start(DaemonConfig{});
  if (!daemon) {
    std::fputs(daemon.error().c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  daemon->serve();
}

}  // namespace vortle::daemon
