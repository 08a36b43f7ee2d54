// Bodies of the commands that register, query and remove the privileged helper's service.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

// `helper_state` and `helper_setup` ask the daemon on its socket, and `uninstall_helper` may wait
// for the service manager: they run as tasks, so that neither holds up the window.
void cmd_helper_state(Call& call);
void cmd_helper_setup(Call& call);
void cmd_install_helper(Call& call);
void cmd_uninstall_helper(Call& call);
void cmd_get_helper_status(Call& call);

}  // namespace vortle::app
