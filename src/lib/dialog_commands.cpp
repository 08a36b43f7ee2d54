/*
 * Bodies of the commands that bring up a file picker or the settings for managing the application.
 * Each body receives a Call and answers it once, through resolve or reject, on every path. The
 * settings command makes its checks before it starts an outside program, then leaves the panel to
 * the main thread.
 */
#include "lib/dialog_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/app_management.h"

// POSIX leaves this declaration to the program; the handler inherits the desktop session's
// variables through it.
extern char** environ;

namespace vortle::app {

namespace {

// Any kind but `chosen` becomes null, a failed pick included, so a caller that wants to report the
// failure tests for it first, as cmd_open_files does.
Json paths_or_null(const PickResult& r) {
  if (r.kind != PickResult::Kind::chosen) return nullptr;
  return Json(r.paths);
}

// Starts the desktop's default handler for `target` in a session of its own (`setsid -f` forks
// it off and returns at once), so nothing is left for us to wait for or reap.
std::optional<std::string> open_settings_pane(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  const char* argv[] = {"setsid", "-f", "xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  const int r =
      ::posix_spawnp(&pid, "setsid", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the text comes from `r` and not from errno.
  if (r != 0) return std::string("Could not start xdg-open: ") + std::strerror(r);
  int status = 0;
  // Reaps the short-lived setsid process, which would otherwise stay a zombie; a signal during the
  // wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

void cmd_open_files(Call& call) {
  if (!call.managed.dialogs) return call.reject("No file dialog is available.");
  PickResult r = call.managed.dialogs->pick_files(call.managed.shell, "Select Files", {}, true);
  if (r.kind == PickResult::Kind::failed) return call.reject(r.error);
  call.resolve(paths_or_null(r));
}

void cmd_open_directory(Call& call) {
  if (!call.managed.dialogs) return call.resolve(nullptr);
  call.resolve(paths_or_null(
      call.managed.dialogs->pick_directories(call.managed.shell, "Select Directory")));
}

void cmd_open_app_management_settings(Call& call) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return call.reject(ec.message());
  const auto bundle = find_bundle_path(exe);
  if (!bundle) return call.reject("Run the installed Vortle app to set up App Management.");
  auto* host = dynamic_cast<PanelHost*>(&call.managed.shell);
  if (host == nullptr) return call.reject("The App Management panel needs the application window.");
  if (auto error = open_settings_pane(kAppManagementPane)) return call.reject(*error);
  // The path is copied into the closure because `bundle` ends with this function, while the main
  // thread may run the closure later; `host` is a borrowed pointer.
  if (!call.managed.shell.run_on_main(
          [host, path = bundle->string()] { host->show_app_management_panel(path); })) {
    return call.reject("The event loop has ended.");
  }
  call.resolve(nullptr);
}

}  // namespace vortle::app
