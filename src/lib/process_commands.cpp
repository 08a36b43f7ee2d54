/*
 * Answers each of these commands by rejecting its call at once, without reading its arguments; the
 * text starts with the name the call came in under, so one shared helper serves them all.
 */
#include "lib/process_commands.h"

namespace vortle::app {

namespace {
void not_available(Call& call) { call.reject(call.inv.command + " is not available in this build."); }
}  // namespace

void cmd_process_paths(Call& call) { not_available(call); }
void cmd_abort_process(Call& call) { not_available(call); }
void cmd_abort_scan(Call& call) { not_available(call); }
void cmd_abort_estimate(Call& call) { not_available(call); }
void cmd_transparently_compress(Call& call) { not_available(call); }
void cmd_undo_transparent_compression(Call& call) { not_available(call); }
void cmd_is_transparently_compressed(Call& call) { not_available(call); }
void cmd_get_savings_stats(Call& call) { not_available(call); }
void cmd_get_global_savings(Call& call) { not_available(call); }

}  // namespace vortle::app
