// What one user's connections with the worst requests cost the helper daemon in memory: the
// daemon runs in a child of its own, the connections come from this process (the same program,
// so they pass the peer check) and never read a reply; the daemon's resident size is read from
// /proc before and after.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/helper/helper_socket.h"
#include "lib/helper/helper_wire.h"
#include "main/daemon/daemon.h"

namespace {

using namespace vortle;
namespace fs = std::filesystem;

// VmRSS and VmHWM of a process, in bytes.
std::pair<std::size_t, std::size_t> resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::size_t rss = 0, hwm = 0;
  for (std::string key; in >> key;) {
    std::size_t kb = 0;
    if (key == "VmRSS:") {
      in >> kb;
      rss = kb * 1024;
    } else if (key == "VmHWM:") {
      in >> kb;
      hwm = kb * 1024;
    }
    std::getline(in, key);
  }
  return {rss, hwm};
}

struct Scenario {
  const char* name;
  std::string line;  // sent again and again on every connection, never a reply read
  int lines;
};

pid_t start_daemon(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    daemon::DaemonConfig config;
    config.sweep_staging = false;
    config.state_dir = dir + "/state";
    auto d = daemon::HelperDaemon::start(config);
    if (!d) {
      std::fputs(d.error().c_str(), stderr);
      ::_exit(1);
    }
    d->serve();
    ::_exit(0);
  }
  for (int i = 0; i < 500; ++i) {
    if (auto fd = lib::connect_socket_path(lib::helper_socket_path())) {
      ::close(*fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fputs("daemon_memory needs root (the daemon's state folder is root's)\n", stderr);
    return 2;
  }
  int connections = 64;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--connections" && i + 1 < argc) connections = std::atoi(argv[++i]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/run/vortle-bench-daemon-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  ::setenv(lib::kSocketPathVariable, (dir + "/helper.sock").c_str(), 1);

  std::string values = "{\"type\":\"process\",\"id\":[{}";
  while (values.size() < lib::kLineLimit - 100) values += ",{}";
  values += "]}\n";
  const std::string path = dir + "/" + std::string(65000, 'p');
  const std::string largest = lib::json_line(lib::Json{{"type", "process"},
                                                       {"id", std::string(1000, 'i')},
                                                       {"mode", "compress"},
                                                       {"file", {{"path", path}}}});
  const std::string unfinished(lib::kLineLimit, 'x');  // a line the reader holds, never ended
  const std::vector<Scenario> scenarios = {
      {"1 MiB lines of empty objects", values, 8},
      {"largest requests within bounds", largest, 64},
      {"1 MiB line never ended", unfinished, 1},
  };

  std::printf("%-32s %6s %12s %12s %12s\n", "scenario", "conns", "idle MB", "after MB", "peak+ MB");
  int status = 0;
  for (const Scenario& s : scenarios) {
    const pid_t pid = start_daemon(dir);
    if (pid < 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto [idle, idle_hwm] = resident(pid);
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c) {
      auto fd = lib::connect_socket_path(lib::helper_socket_path());
      if (!fd) break;
      fds.push_back(*fd);
      senders.emplace_back([fd = *fd, &s] {
        // Each connection sends what the socket takes within a few seconds.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        for (int k = 0; k < s.lines; ++k)
          if (!lib::send_all(fd, s.line)) break;
      });
    }
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto [after, hwm] = resident(pid);
    const double mb = 1024.0 * 1024.0;
    std::printf("%-32s %6zu %12.1f %12.1f %12.1f\n", s.name, fds.size(), idle / mb, after / mb,
                (hwm - idle) / mb);
    if (hwm - idle > 200u * 1024 * 1024) status = 1;
    for (int fd : fds) ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  return status;
}
