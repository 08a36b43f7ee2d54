/*
 * Connects the page's commands for processing, aborting, single files and savings to the functions
 * that do the work. A command reads its arguments, rejects at the first bad one, calls its
 * function and turns the result into the answer. The abort commands raise shared flags that the
 * running jobs watch, and resolve without waiting for those jobs to end.
 */
#include "lib/app/process_commands.h"

#include <cmath>

#include "lib/runs/process_run.h"
#include "lib/runs/savings_store.h"
#include "lib/runs/single_file_commands.h"

namespace vortle::app {

void cmd_process_paths(Call& call) {
  const Args args = call.args();
  auto paths = args.texts("paths");
  if (!paths) return call.reject(paths.error());
  auto mode = args.text("mode");
  if (!mode) return call.reject(mode.error());
  auto options = args.record<ProcessOptions>("options", parse_process_options);
  if (!options) return call.reject(options.error());
  auto r = run_process(call.managed.shell, *paths, *mode, *options, call.managed.state);
  if (!r) return call.reject(r.error());
  call.resolve(r->to_json());
}

void cmd_abort_process(Call& call) {
  abort_current_run(call.managed.state);
  call.resolve(nullptr);
}

void cmd_abort_scan(Call& call) {
  AppState& state = call.managed.state;
  {
    std::lock_guard lock(state.current_scan.mutex);
    if (state.current_scan.slot) {
      // Stops whichever scan is current, whatever its id. The job shares these flags, so they
      // still reach it after the slot is gone. The stored list goes with the slot, and a later
      // `cmd_estimate_scan` is rejected.
      state.current_scan.slot->stop_flag->store(true);
      state.current_scan.slot->estimate_flag->store(true);
      state.current_scan.slot.reset();
    }
  }
  call.resolve(nullptr);
}

void cmd_abort_estimate(Call& call) {
  AppState& state = call.managed.state;
  {
    std::lock_guard lock(state.estimate_cancel.mutex);
    // The flag stays in place; `cmd_estimate_levels` clears it when its run is over.
    if (state.estimate_cancel.flag) state.estimate_cancel.flag->store(true);
  }
  call.resolve(nullptr);
}

void cmd_transparently_compress(Call& call) {
  auto src = call.args().text("src");
  if (!src) return call.reject(src.error());
  auto r = transparently_compress(*src);
  if (!r) return call.reject(r.error());
  call.resolve(*r);
}

void cmd_undo_transparent_compression(Call& call) {
  auto src = call.args().text("src");
  if (!src) return call.reject(src.error());
  auto r = undo_transparent_compression(*src);
  if (!r) return call.reject(r.error());
  call.resolve(*r);
}

void cmd_is_transparently_compressed(Call& call) {
  auto src = call.args().text("src");
  if (!src) return call.reject(src.error());
  call.resolve(is_transparently_compressed(*src));
}

void cmd_get_savings_stats(Call& call) {
  const double total = read_global_savings(call.managed.shell.app());
  // JSON has no infinity or NaN, so such a total is sent as null.
  call.resolve(Json{{"globalSavingsMB", std::isfinite(total) ? Json(total) : Json(nullptr)}});
}

void cmd_get_global_savings(Call& call) {
  const double total = read_global_savings(call.managed.shell.app());
  call.resolve(std::isfinite(total) ? Json(total) : Json(nullptr));
}

}  // namespace vortle::app
