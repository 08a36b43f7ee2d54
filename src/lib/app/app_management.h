// What the App Management command needs beside the command layer: where the program and its
// bundle are, and a window shell that can show the setup panel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/shell/shell.h"

namespace vortle::app {

inline constexpr const char* kAppManagementPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles";

// The executable's path itself or its nearest ancestor whose last component is a normal name
// with the extension "app" (after the last dot, which is not the name's first character;
// compared exactly).
std::optional<std::filesystem::path> find_bundle_path(const std::filesystem::path& executable);

// The program as recorded at start-up, else the running executable; empty when neither is known.
std::filesystem::path program_path(const AppHandle& app);

// Implemented by a shell with windows (the GTK shell); the command reaches it through the shell.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  // Main thread only.
  virtual void show_app_management_panel(const std::string& bundle_path) = 0;
};

}  // namespace vortle::app
