// The graphical application: what the process does when started without a mode argument.
#pragma once

#include "main/window/asset_table.h"

namespace vortle::window {

// Sets up the pool, the managed state and the command queue, builds the application context on
// a thread with an 8 MiB stack, opens the window "main" on `assets` and runs the GTK loop until
// the window is closed, then ends the process. Without a display it prints one line and
// answers 1. Other start-up failures end the process with status 101.
int run_app(const AssetTable& assets, int argc, char** argv);

}  // namespace vortle::window
