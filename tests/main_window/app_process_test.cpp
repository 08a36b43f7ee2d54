// The vortle executable itself: without a display it says so on one line; with one it opens the
// window with its icon and its own title bar, answers the automation hook, and restarts from the
// path it was started from even after an update replaced that file.
#include "app_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "display.h"
#include "lib/shell/shell.h"
#include "main/window/window_icon.h"
#include "pointer.h"
#include "updates/window_module_file.h"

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

// The bundle icon's pixels as straight-alpha RGBA, decoded here by gdk-pixbuf.
std::vector<std::uint8_t> bundle_icon_rgba() {
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VORTLE_WINDOW_ICON_PNG, &error);
  EXPECT_NE(png, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  std::vector<std::uint8_t> out;
  if (png == nullptr) return out;
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const int w = gdk_pixbuf_get_width(png), h = gdk_pixbuf_get_height(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  const guchar* px = gdk_pixbuf_read_pixels(png);
  for (int y = 0; y < h; ++y) out.insert(out.end(), px + y * stride, px + y * stride + w * 4);
  g_object_unref(png);
  return out;
}

TEST(AppProcess, WindowHasTheBundleIconAndNoWindowManagerTitleBar) {
  const std::vector<std::uint8_t> rgba = bundle_icon_rgba();
  ASSERT_EQ(rgba.size(), kWindowIconBytes);
  const WindowIconPixels table = default_window_icon();
  EXPECT_TRUE(std::equal(table.begin(), table.end(), rgba.begin())) << "the built-in table";

  const fs::path dir = scratch() / "icon";
  fs::create_directories(dir);
  const fs::path socket = dir / "hook.sock";
  const pid_t pid = start_process(VORTLE_EXE,
                                  {"VORTLE_AUTOMATION_SOCKET=" + socket.string(),
                                   "VORTLE_DIALOG_ANSWERS=[]", "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                                  dir / "output.txt");
  Hook hook(socket);
  ASSERT_TRUE(hook.connected()) << slurp(dir / "output.txt");
  EXPECT_EQ(hook.run_when_ready("return [innerWidth, innerHeight]"),
            (Json{{"ok", Json::array({880, 600})}}));
  // What the window manager reads: one 32 x 32 icon (ARGB, straight alpha) ...
  const std::vector<std::uint32_t> icon = toplevel_property("Vortle", "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2 + kWindowIconBytes / 4);
  EXPECT_EQ(icon[0], 32u);
  EXPECT_EQ(icon[1], 32u);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < kWindowIconBytes / 4; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const std::uint32_t argb =
        std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    differing += icon[2 + i] != argb;
  }
  EXPECT_EQ(differing, 0u);
  // ... and no decorations of its own (Motif hints: flags, functions, decorations, ...).
  const std::vector<std::uint32_t> hints = toplevel_property("Vortle", "_MOTIF_WM_HINTS");
  ASSERT_GE(hints.size(), 3u);
  EXPECT_TRUE(hints[0] & 2) << "the decorations field is set";
  EXPECT_EQ(hints[2], 0u);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(AppProcess, OpensTheStandInPageAndRestartsFromTheRecordedPathAfterAnUpdate) {
  const fs::path dir = scratch() / "install";
  fs::create_directories(dir);
  const fs::path exe = dir / "vortle";
  fs::copy_file(VORTLE_EXE, exe, fs::copy_options::overwrite_existing);
  // The window's module lives beside the program, named for its version.
  const std::string module = vortle::updates::window_module_file_name(app::build_config().version);
  fs::copy_file(fs::path(VORTLE_EXE).parent_path() / module, dir / module,
                fs::copy_options::overwrite_existing);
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
