/*
 * Both update commands reject the call at once and start no work.
 */
#include "lib/update_commands.h"

namespace vortle::app {

void cmd_check_for_update(Call& call) { call.reject("Updates are not available in this build."); }
void cmd_install_update(Call& call) { call.reject("Updates are not available in this build."); }

}  // namespace vortle::app
