// The vortle executable itself: without a display it says so on one line; with one it opens the
// window, answers the automation hook, and restarts from the path it was started from even after
// an update replaced that file.
#include "app_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "display.h"
#include "lib/shell.h"

namespace vortle::window::testing {
namespace {

using app::Json;
namespace fs = std::filesystem;

TEST(AppProcess, WithoutADisplayPrintsOneLineAndExitsWithOne) {
  const fs::path out = scratch() / "nodisplay.txt";
  // An empty DISPLAY and no Wayland socket: GTK finds no display.
  const pid_t pid = start_process(VORTLE_EXE, {"DISPLAY=", "WAYLAND_DISPLAY="}, out);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(slurp(out),
            "vortle: cannot open the window: no display (set DISPLAY or WAYLAND_DISPLAY)\n");
}

TEST(AppProcess, OpensTheStandInPageAndRestartsFromTheRecordedPathAfterAnUpdate) {
  const fs::path dir = scratch() / "install";
  fs::create_directories(dir);
  const fs::path exe = dir / "vortle";
  fs::copy_file(VORTLE_EXE, exe, fs::copy_options::overwrite_existing);
  const fs::path socket = dir / "hook.sock";
  const pid_t pid = start_process(exe.string(),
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
}  // namespace vortle::window::testing
