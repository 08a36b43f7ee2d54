// Bodies of the processing-run commands, the abort commands and the savings readers.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

void cmd_process_paths(Call& call);
void cmd_abort_process(Call& call);
void cmd_abort_scan(Call& call);
void cmd_abort_estimate(Call& call);
void cmd_transparently_compress(Call& call);
void cmd_undo_transparent_compression(Call& call);
void cmd_is_transparently_compressed(Call& call);
void cmd_get_savings_stats(Call& call);
void cmd_get_global_savings(Call& call);

}  // namespace vortle::app
