#include "lib/dialog_commands.h"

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
  call.resolve(paths_or_null(call.managed.dialogs->pick_directories(call.managed.shell, "Select Directory")));
}

void cmd_open_app_management_settings(Call& call) {
  call.reject("The App Management panel is not available in this build.");
}

}  // namespace vortle::app
