/*
 * Finds the body for a command name and decides where it runs: inline on the calling thread, or in
 * a spawned task. The return value says only whether the name was found; success or failure
 * travels through the Call. Both routes borrow the same Managed, which must therefore outlive
 * every task started here.
 */
#include "lib/dispatcher.h"

#include <string_view>

#include "lib/call.h"
#include "lib/dialog_commands.h"
#include "lib/process_commands.h"
#include "lib/task_runtime.h"
#include "lib/update_commands.h"

namespace vortle::app {

namespace {

void cmd_get_app_version(Call& call) { call.resolve(call.managed.shell.app().config->version); }

// With `task` false the body has finished by the time dispatch_command returns, so whatever it
// waits for holds up the caller.
struct Entry {
  std::string_view name;
  bool task;
  CommandBody body;
};

// The command table; bodies not built yet are missing and their names are not handled.
constexpr Entry kCommands[] = {
    {"process_paths", true, cmd_process_paths},
    {"abort_process", false, cmd_abort_process},
    {"abort_scan", false, cmd_abort_scan},
    {"abort_estimate", false, cmd_abort_estimate},
    {"transparently_compress", true, cmd_transparently_compress},
    {"undo_transparent_compression", true, cmd_undo_transparent_compression},
    {"is_transparently_compressed", true, cmd_is_transparently_compressed},
    {"get_savings_stats", false, cmd_get_savings_stats},
    {"get_global_savings", false, cmd_get_global_savings},
    {"open_files", true, cmd_open_files},
    {"open_directory", true, cmd_open_directory},
    {"open_app_management_settings", false, cmd_open_app_management_settings},
    {"check_for_update", true, cmd_check_for_update},
    {"install_update", true, cmd_install_update},
    {"get_app_version", false, cmd_get_app_version},
};

}  // namespace

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(Invocation inv, Managed& managed) {
  for (const Entry& e : kCommands) {
    if (e.name != inv.command) continue;
    if (!e.task) {
      Call call{std::move(inv), managed};
      e.body(call);
      return true;
    }
    // The task may start after this function has returned, so it takes the invocation with it. The
    // lambda is mutable because a const closure could not move `inv` on into the Call.
    spawn_task([body = e.body, inv = std::move(inv), &managed]() mutable {
      Call call{std::move(inv), managed};
      body(call);
    });
    return true;
  }
  return false;
}

}  // namespace vortle::app
