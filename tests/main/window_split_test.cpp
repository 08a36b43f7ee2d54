// The window's libraries (GTK, WebKitGTK, JavaScriptCore) are loaded by the window mode alone:
// the daemon, which runs as root, and the helper and scan commands never map them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/shell/build_config.h"
#include "main/window_loader/window_module.h"

namespace vortle::daemon::window_split_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowLibraries[] = {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                            "vortle-window-"};

fs::path program_file() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/vortle";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The window's libraries that `text` (a maps file or the loader's trace) names.
std::string window_libraries_in(const std::string& text) {
  std::string found;
  for (const char* lib : kWindowLibraries)
    if (text.find(lib) != std::string::npos) found += std::string(lib) + " ";
  return found;
}

// What the dynamic loader says it loads for `args` (dlopen included), and the exit status.
std::pair<int, std::string> loaded_by(const std::string& args, const fs::path& dir) {
  const fs::path trace = dir / "trace";
  const std::string cmd =
      "env DISPLAY= WAYLAND_DISPLAY= LD_DEBUG=files LD_DEBUG_OUTPUT=" + trace.string() + " " +
      program_file().string() + " " + args + " >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  std::string text;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("trace")) {
      text += slurp(e.path());
      fs::remove(e.path());
    }
  }
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

class WindowSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_file())) GTEST_SKIP() << "the program is not built beside the tests";
    char tmpl[] = "/var/tmp/vortle-split-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Each mode as the loader traces it: the helper and scan commands load none of the window's
// libraries; the window mode loads its module and them (and, with no display, says so).
TEST_F(WindowSplit, OnlyTheWindowModeLoadsTheWindowsLibraries) {
  std::ofstream(dir_ / "a.txt") << "some text to scan\n";
  const struct {
    std::string args;
    bool window;
  } cases[] = {{"--helper status", false},
               {"--scan --no-estimate " + (dir_ / "a.txt").string(), false},
               {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [status, trace] = loaded_by(c.args, dir_);
    ASSERT_NE(trace.find("file=libc.so.6"), std::string::npos) << "no trace: " << trace;
    if (c.window) {
      EXPECT_EQ(status, 1) << "no display";
      for (const char* lib : kWindowLibraries) EXPECT_NE(trace.find(lib), std::string::npos) << lib;
    } else {
      EXPECT_EQ(window_libraries_in(trace), "");
    }
  }
}

// The daemon as root starts it: its mappings, read while it serves, hold none of them.
TEST_F(WindowSplit, TheDaemonMapsNoneOfTheWindowsLibraries) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  char state_tmpl[] = "/run/vortle-split-state-XXXXXX";
  ASSERT_NE(::mkdtemp(state_tmpl), nullptr);
  const std::string state = state_tmpl;
  const std::string socket = (dir_ / "helper.sock").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VORTLE_SOCKET_PATH", socket.c_str(), 1);
    ::setenv("VORTLE_STATE_DIR", (state + "/state").c_str(), 1);
    const std::string exe = program_file().string();
    ::execl(exe.c_str(), "vortle", "--daemon", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 400 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  ::kill(pid, SIGTERM);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  fs::remove_all(state);
  ASSERT_TRUE(fs::exists(socket)) << "the daemon did not start";
  ASSERT_NE(maps.find("libc.so.6"), std::string::npos) << maps;
  EXPECT_EQ(window_libraries_in(maps), "") << maps;
}

// A module that is missing, or is not the window's, or is of another version, is refused with
// the reason; the module beside the program is of the program's version.
TEST_F(WindowSplit, TheModuleBesideTheProgramIsOpenedAndNoOtherOne) {
  const std::string version = app::build_config().version;
  const fs::path module = window_loader::window_module_path(program_file(), version);
  ASSERT_EQ(module, program_file().parent_path() / ("vortle-window-" + version + ".so"));
  EXPECT_EQ(window_loader::window_module_path("/opt/x/vortle (deleted)", "1.0.4"),
            fs::path("/opt/x/vortle-window-1.0.4.so"));
  auto wrong_version = window_loader::open_window_module(module, "0.0.0-other");
  ASSERT_FALSE(wrong_version);
  EXPECT_NE(wrong_version.error().find("is of version"), std::string::npos)
      << wrong_version.error();
  auto missing = window_loader::open_window_module(dir_ / "vortle-window.so", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  auto other = window_loader::open_window_module("libz.so.1", "1.0.0");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("is not the window's module"), std::string::npos) << other.error();
}

// A program beside modules of other versions only (an update's leftovers, a newer one put there)
// opens none of them: it says which module it lacks and fails its start. With its own beside it,
// it opens that one.
TEST_F(WindowSplit, AModuleNamedForAnotherVersionIsNotPickedUp) {
  const std::string version = app::build_config().version;
  const fs::path own = window_loader::window_module_path(program_file(), version);
  ASSERT_TRUE(fs::exists(own));
  const fs::path program = dir_ / "vortle";
  fs::copy_file(program_file(), program);
  for (const char* other :
       {"vortle-window-0.0.1.so", "vortle-window-999.0.0.so", "vortle-window.so"})
    fs::copy_file(own, dir_ / other);
  const auto start = [&] {
    const std::string cmd = "env DISPLAY= WAYLAND_DISPLAY= " + program.string() + " >" +
                            (dir_ / "out").string() + " 2>&1";
    const int st = std::system(cmd.c_str());
    return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir_ / "out")};
  };
  const auto [refused, said] = start();
  EXPECT_EQ(refused, 101) << said;
  EXPECT_NE(said.find((dir_ / ("vortle-window-" + version + ".so")).string()), std::string::npos)
      << said;
  fs::copy_file(own, dir_ / own.filename());
  const auto [opened, told] = start();
  EXPECT_EQ(opened, 1) << "its own module opens, and finds no display: " << told;
}

}  // namespace
}  // namespace vortle::daemon::window_split_test
