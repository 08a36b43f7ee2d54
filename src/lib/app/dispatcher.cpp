/*
 * Maps a command name to its body through a constant table and runs it, either on the calling
 * thread or as a spawned task. The invocation is moved into the call, so a copy of its responder
 * is kept aside to reject the call when the body throws. The result tells only whether the name is
 * known: on false nothing has been answered yet, and CommandQueue then rejects with the text of
 * command_not_found.
 */
#include "lib/app/dispatcher.h"

#include <string_view>

#include "lib/app/call.h"
#include "lib/app/dialog_commands.h"
#include "lib/app/job_commands.h"
#include "lib/app/process_commands.h"
#include "lib/app/service_commands.h"
#include "lib/app/system_commands.h"
#include "lib/app/task_runtime.h"
#include "lib/app/update_commands.h"

namespace vortle::app {

namespace {

// An inline_ body ends before dispatch_command returns, which keeps arrival order but holds up the
// next call; a task lets the queue go on, so a later command may answer first.
enum class Runs : bool { inline_, task };

struct Entry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

constexpr Runs I = Runs::inline_;
constexpr Runs T = Runs::task;

// Every command of the interface. A task command reads its own arguments once it runs.
constexpr Entry kCommands[] = {
    {"start_scan", T, cmd_start_scan},
    {"measure_paths", T, cmd_measure_paths},
    {"cancel_scan", I, cmd_cancel_scan},
    {"cancel_measure", I, cmd_cancel_measure},
    {"abort_scan", I, cmd_abort_scan},
    {"estimate_scan", T, cmd_estimate_scan},
    {"estimate_levels", T, cmd_estimate_levels},
    {"abort_estimate", I, cmd_abort_estimate},
    {"process_paths", T, cmd_process_paths},
    {"abort_process", I, cmd_abort_process},
    {"toggle_pause", I, cmd_toggle_pause},
    {"transparently_compress", T, cmd_transparently_compress},
    {"undo_transparent_compression", T, cmd_undo_transparent_compression},
    {"is_transparently_compressed", T, cmd_is_transparently_compressed},
    {"get_savings_stats", I, cmd_get_savings_stats},
    {"get_global_savings", I, cmd_get_global_savings},
    {"helper_state", T, cmd_helper_state},
    {"helper_setup", T, cmd_helper_setup},
    {"install_helper", T, cmd_install_helper},
    {"uninstall_helper", T, cmd_uninstall_helper},
    {"get_helper_status", I, cmd_get_helper_status},
    {"open_login_items_settings", I, cmd_open_login_items_settings},
    {"open_files", T, cmd_open_files},
    {"open_directory", T, cmd_open_directory},
    {"check_for_update", T, cmd_check_for_update},
    {"install_update", T, cmd_install_update},
    {"cancel_update", I, cmd_cancel_update},
    {"is_admin", I, cmd_is_admin},
    {"get_app_version", I, cmd_get_app_version},
    {"open_url", I, cmd_open_url},
    {"open_licenses", I, cmd_open_licenses},
    {"relaunch_as_admin", I, cmd_relaunch_as_admin},
    {"query_compact_os", T, cmd_query_compact_os},
    {"compact_os_stats", T, cmd_compact_os_stats},
    {"toggle_compact_os", T, cmd_toggle_compact_os},
    {"compact_os_progress", I, cmd_compact_os_progress},
    {"has_full_disk_access", I, cmd_has_full_disk_access},
    {"app_management_state", I, cmd_app_management_state},
    {"open_full_disk_access_settings", I, cmd_open_full_disk_access_settings},
    {"open_app_management_settings", I, cmd_open_app_management_settings},
};

const Entry* find_command(std::string_view name) {
  for (const Entry& e : kCommands) {
    if (e.name == name) return &e;  // byte for byte: case and blanks count
  }
  return nullptr;
}

}  // namespace

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

// Names come in table order; the views point at string literals and stay valid for the whole run.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Entry& e : kCommands) names.push_back(e.name);
  return names;
}

bool dispatch_command(Invocation inv, Managed& managed) {
  const Entry* e = find_command(inv.command);
  if (e == nullptr) return false;
  if (e->runs == Runs::inline_) {
    // The Call takes inv and is gone by the time the handler runs, so the responder must be copied
    // first.
    ResponderPtr responder = inv.responder;
    try {
      Call call{std::move(inv), managed};
      e->body(call);
    } catch (...) {
      responder->reject(Json(blocking_failure_text(std::current_exception())));
    }
    // True also after a body that threw: the rejection was its answer, and false would make the
    // queue reject the call a second time.
    return true;
  }
  // This copy serves the outer handler, since the closure below takes inv with it even when
  // spawn_task then throws.
  ResponderPtr responder = inv.responder;
  try {
    // managed is captured by reference and must outlive every task started here. The closure is
    // mutable because it moves inv out, so it can serve one run only.
    spawn_task([body = e->body, inv = std::move(inv), &managed]() mutable {
      ResponderPtr responder = inv.responder;
      try {
        Call call{std::move(inv), managed};
        body(call);
      } catch (...) {
        // Every call answers once, also when its body broke.
        responder->reject(Json(blocking_failure_text(std::current_exception())));
      }
    });
  } catch (...) {
    // The task never started (no thread could be made for it): its answer is this failure.
    responder->reject(Json(blocking_failure_text(std::current_exception())));
  }
  // Reached without looking at the body's outcome, so true says nothing of how the command ends.
  return true;
}

}  // namespace vortle::app
