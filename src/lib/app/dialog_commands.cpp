/*
 * Command bodies that open native pickers or the App Management setup and answer through the
 * call's resolve or reject. Picked paths go back as a list, a cancelled picker as null. The setup
 * command checks for a bundle and a window first, so nothing opens when either is missing.
 */
#include "lib/app/dialog_commands.h"

#include "lib/app/app_management.h"
#include "platform/opener.h"

namespace vortle::app {

namespace {

Json paths_or_null(const PickResult& r) {
  if (r.kind != PickResult::Kind::chosen) return nullptr;
  return Json(r.paths);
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
  const auto bundle = find_bundle_path(program_path(call.managed.shell.app()));
  if (!bundle) return call.reject("Run the installed Vortle app to set up App Management.");
  // Only a shell that also implements PanelHost passes this cast.
  auto* host = dynamic_cast<PanelHost*>(&call.managed.shell);
  if (host == nullptr) return call.reject("The App Management panel needs the application window.");
  if (auto opened = platform::open_with_system(kAppManagementPane); !opened)
    return call.reject(opened.error());
  // The panel is for the main thread only; the closure holds its own copy of the path because
  // bundle ends with this body.
  if (!call.managed.shell.run_on_main(
          [host, path = bundle->string()] { host->show_app_management_panel(path); })) {
    return call.reject("The event loop has ended.");
  }
  call.resolve(nullptr);
}

}  // namespace vortle::app
