/*
 * Gives the test process a private folder and, where a selected suite needs one, an X server of
 * its own. A global googletest environment sets both up before the first test and removes them
 * after the last, leaving their names in two globals that the accessors return. Those accessors
 * hold useful values only once the environment is set up. The pump functions run GTK's default
 * main context from the test's own thread, so a test can wait while events are still dispatched.
 */
#include "display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace vortle::window::testing {

namespace {

std::filesystem::path g_scratch;
std::string g_display;

// Suites that draw nothing: a process that runs only these starts no X server and no GTK,
// which cost each of them seconds on a loaded machine.
constexpr std::string_view kDisplayFreeSuites[] = {"AssetTable", "InvokeKey", "Drops"};

// The filter has been applied by the time the environments are set up.
bool display_needed() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    // Suites left out by the filter are still in the count, with nothing to run. A suite missing
    // from the list above counts as drawing, so a new one gets a display by default.
    if (suite->test_to_run_count() == 0) continue;
    const std::string_view name = suite->name();
    if (std::find(std::begin(kDisplayFreeSuites), std::end(kDisplayFreeSuites), name) ==
        std::end(kDisplayFreeSuites))
      return true;
  }
  return false;
}

class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/vortle-window-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_scratch = tmpl;
    for (const char* sub : {"home", "data", "state", "cache", "config", "runtime"}) {
      std::filesystem::create_directories(g_scratch / sub);
    }
    std::filesystem::permissions(g_scratch / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", (g_scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_scratch / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (g_scratch / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (g_scratch / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_scratch / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (g_scratch / "runtime").c_str(), 1);
    // The opener stand-in writes each target it is given on a line of its own.
    const auto opener = g_scratch / "opener.sh";
    {
      std::ofstream script(opener);
      // The log path is fixed now, while $1 stays in the script for the shell to expand on each
      // call.
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opener_log().string() << "'\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ::setenv("VORTLE_OPENER", opener.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (!display_needed()) return;

    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only the write end, under the same number, because pipe() sets no
    // close-on-exec flag.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd_text.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",           nullptr};
    ASSERT_EQ(::posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, read returns 0 if Xvfb exits without reporting, instead
    // of blocking forever. Output of "42" and a newline gives ":42".
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    g_display = ":" + number;
    ::setenv("DISPLAY", g_display.c_str(), 1);
    // Must follow the DISPLAY setting, since GTK opens the display here.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    // Zero means no server was started; kill with pid 0 would signal this whole process group.
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  }

 private:
  pid_t xvfb_ = 0;
};

// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

}  // namespace

const std::filesystem::path& scratch() { return g_scratch; }
std::filesystem::path opener_log() { return g_scratch / "opened.txt"; }
const std::string& display_name() { return g_display; }

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the clock, so even a zero limit checks it once.
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block; the thread sleeps only when nothing was dispatched, so pending
    // events drain at full speed.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vortle::window::testing
