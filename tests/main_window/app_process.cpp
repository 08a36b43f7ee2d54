/*
 * Launches the program with a chosen environment, then talks to it over a Unix socket, one JSON
 * line out and one back. The child creates its socket some time after the spawn, so the connection
 * is made by polling. The page calls all go through run, which blocks until a whole line or the
 * end of the stream arrives; time limits are therefore checked between exchanges, not during one.
 */
#include "app_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vortle::window::testing {

using app::Json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t start_process(const std::string& exe, const std::vector<std::string>& env,
                    const fs::path& output) {
  std::vector<std::string> all(env);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so an override of DISPLAY= replaces DISPLAY=:0 but leaves a variable
    // such as DISPLAY_X alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || o.compare(0, name.size(), name) == 0;
    if (!replaced) all.push_back(entry);
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of `all`, which must not grow or change from here until
  // the spawn.
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open above, so both streams share one file offset and do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Success also reaps the child, so a second wait for the same pid cannot succeed.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Hook::Hook(const fs::path& socket) {
  for (int i = 0; i < 600 && fd_ < 0; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

Hook::~Hook() {
  if (fd_ >= 0) ::close(fd_);
}

Json Hook::run(const std::string& js) {
  // dump escapes newlines inside the script, so the only raw newline is the one that ends the
  // request.
  const std::string line = Json{{"js", js}}.dump() + "\n";
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  std::string got;
  char c;
  while (::read(fd_, &c, 1) == 1) {
    if (c == '\n') return Json::parse(got, nullptr, false);
    got += c;
  }
  return nullptr;
}

Json Hook::run_when_ready(const std::string& js) {
  for (int i = 0; i < 300; ++i) {
    Json ready = run("return document.readyState === 'complete' && typeof window.__VORTLE_SHELL__");
    if (ready == Json{{"ok", "object"}}) return run(js);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

Json Hook::wait_for(const std::string& js, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json r = run(js);
    // Only null and false count as not yet: {"ok": 0} and {"ok": ""} both end the wait, while an
    // answer without "ok" is tried again.
    const bool done = r.is_object() && r.contains("ok") && !r["ok"].is_null() && r["ok"] != false;
    if (done || r.is_null() || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vortle::window::testing
