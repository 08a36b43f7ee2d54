// Bodies of the commands that register, query and remove the privileged helper's service.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

void cmd_helper_state(Call& call);
void cmd_install_helper(Call& call);
void cmd_uninstall_helper(Call& call);
void cmd_get_helper_status(Call& call);

}  // namespace vortle::app
