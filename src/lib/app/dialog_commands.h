// Bodies of the file dialog commands and of the App Management settings command.
#pragma once

#include "lib/app/call.h"

namespace vortle::app {

void cmd_open_files(Call& call);
void cmd_open_directory(Call& call);
void cmd_open_app_management_settings(Call& call);

}  // namespace vortle::app
