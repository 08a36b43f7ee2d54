// The entry of the window's module (vortle-window-VERSION.so), which the program opens in window
// mode.
#include "main/window/asset_table.h"
#include "main/window/run_app.h"

// The embedded web interface, generated at build time.
const vortle::window::AssetTable& vortle_app_assets();

// The program refuses a module of another version: one left beside a program that was replaced.
extern "C" const char vortle_window_module_version[] = VORTLE_VERSION;

extern "C" int vortle_window_main(int argc, char** argv) {
  return vortle::window::run_app(vortle_app_assets(), argc, argv);
}
