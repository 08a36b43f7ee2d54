// The App Management setup panel: a small floating window with two lines of instructions and the
// application's icon, which the user drags into the App Management list of the system settings.
#pragma once

#include <string>

namespace vortle::permissions_setup {

inline constexpr const char* kPanelTitle = "Add Vortle to App Management";

// Main thread only (elsewhere it does nothing). Shows a new panel for the bundle and closes the
// one shown before, so there is never more than one.
void show_app_management_panel(const std::string& bundle_path);

// The panel on screen, or null (a GtkWindow*; for tests).
void* current_app_management_panel();

}  // namespace vortle::permissions_setup
