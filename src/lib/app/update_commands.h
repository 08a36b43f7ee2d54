// Bodies of the update commands.
#pragma once

#include "lib/app/call.h"
#include "lib/shell/shell.h"

namespace vortle::app {

void cmd_check_for_update(Call& call);
void cmd_install_update(Call& call);

// Removes what installs killed before their end left beside the program (their staging
// folders). Run once at start-up; each install sweeps again before it stages.
void sweep_update_staging(const AppHandle& app);

}  // namespace vortle::app
