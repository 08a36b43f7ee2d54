// The vortle executable itself: without a display it says so on one line; with one it opens the
// window, answers the automation hook, and restarts from the path it was started from even after
// an update replaced that file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "display.h"
#include "lib/shell.h"

extern char** environ;

namespace vortle::window {
namespace {

using app::Json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t start(const std::string& exe, const std::vector<std::string>& env, const fs::path& output) {
  // The inherited environment, with the given NAME=value entries in place of their own.
  std::vector<std::string> all(env);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || o.compare(0, name.size(), name) == 0;
    if (!replaced) all.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One automation client: sends an async function body, reads the answer line.
class Hook {
 public:
  explicit Hook(const fs::path& socket) {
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
  ~Hook() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // The answer, or null when the connection ended first.
  Json run(const std::string& js) {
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
  // Retries until the page has the shell object (the page may still be loading).
  Json run_when_ready(const std::string& js) {
    for (int i = 0; i < 300; ++i) {
      Json ready =
          run("return document.readyState === 'complete' && typeof window.__VORTLE_SHELL__");
      if (ready == Json{{"ok", "object"}}) return run(js);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

 private:
  int fd_ = -1;
};

TEST(AppProcess, WithoutADisplayPrintsOneLineAndExitsWithOne) {
  const fs::path out = testing::scratch() / "nodisplay.txt";
  // An empty DISPLAY and no Wayland socket: GTK finds no display.
  const pid_t pid = start(VORTLE_EXE, {"DISPLAY=", "WAYLAND_DISPLAY="}, out);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(slurp(out),
            "vortle: cannot open the window: no display (set DISPLAY or WAYLAND_DISPLAY)\n");
}

TEST(AppProcess, OpensTheStandInPageAndRestartsFromTheRecordedPathAfterAnUpdate) {
  const fs::path dir = testing::scratch() / "install";
  fs::create_directories(dir);
  const fs::path exe = dir / "vortle";
  fs::copy_file(VORTLE_EXE, exe, fs::copy_options::overwrite_existing);
  const fs::path socket = dir / "hook.sock";
  const pid_t pid = start(exe.string(),
                          {"VORTLE_AUTOMATION_SOCKET=" + socket.string(),
                           "VORTLE_DIALOG_ANSWERS=[]", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                          dir / "output.txt");
  {
    Hook hook(socket);
    ASSERT_TRUE(hook.connected()) << slurp(dir / "output.txt");
    EXPECT_EQ(
        hook.run_when_ready("return [document.title, location.href, innerWidth, innerHeight]"),
        (Json{{"ok", Json::array({"Vortle", "vortle://app/index.html", 880, 600})}}));
    EXPECT_EQ(hook.run("return await window.__VORTLE_SHELL__.invoke('get_app_version')"),
              (Json{{"ok", "1.0.3"}}));

    // An update puts a new file at the same path; the running one is now the deleted old file.
    fs::copy_file(VORTLE_EXE, dir / "vortle.new");
    fs::rename(dir / "vortle.new", exe);
    ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string().find("(deleted)"),
              std::string::npos);
    fs::remove(socket);
    hook.run("window.__VORTLE_SHELL__.invoke('plugin:process|restart'); return null");
  }
  Hook again(socket);
  ASSERT_TRUE(again.connected()) << slurp(dir / "output.txt");
  EXPECT_EQ(again.run_when_ready("return document.title"), (Json{{"ok", "Vortle"}}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe)
      << "the same process runs the new file";
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace vortle::window
