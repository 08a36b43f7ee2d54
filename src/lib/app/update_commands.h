// Bodies of the update commands.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

void cmd_check_for_update(Call& call);
void cmd_install_update(Call& call);

}  // namespace vortle::app
