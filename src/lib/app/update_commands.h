// Bodies of the update commands.
#pragma once

#include "lib/app/call.h"
#include "lib/shell/shell.h"

namespace vortle::app {

void cmd_check_for_update(Call& call);
// Takes an optional channel `onProgress`, which receives {phase, receivedBytes, totalBytes} as
// the install goes ("downloading", "unpacking", "installing"; totalBytes null when the host
// announced no length).
void cmd_install_update(Call& call);
// Asks the install under way to stop; answers whether one was running. It ends with "The update
// was cancelled." unless it had already begun moving the new program into place.
void cmd_cancel_update(Call& call);

// Removes what installs killed before their end left beside the program (their staging
// folders), and the window modules of older versions. Run once at start-up; each install sweeps
// the staging folders (not the modules) again before it stages.
void sweep_update_staging(const AppHandle& app);

}  // namespace vortle::app
