// Finding the shipped image tools (cjxl, djxl, jpegtran).
//
// On the system they sit in the application bundle's resource folder. Here the resource folder
// is a setting: the caller names it, or the environment variable VORTLE_RESOURCE_DIR does. After
// the resource folder and the current working folder, this build also looks in "/usr" (that is
// /usr/bin/NAME first), where the distribution installs the tools: it is this platform's
// resource folder of last resort. Only regular files that may be executed count, and a process
// running as root never takes a tool from its current working folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortle::images {

// Stands in for the application handle: where to look for resources.
struct ToolLocations {
  std::optional<std::string> resource_dir;
  // Also search the system folder after the current working folder.
  bool system_fallback = true;
};

inline constexpr const char* kResourceDirVariable = "VORTLE_RESOURCE_DIR";
inline constexpr const char* kSystemToolFolder = "/usr";

// resource_dir from VORTLE_RESOURCE_DIR (when set and not empty), with the system fallback.
ToolLocations default_tool_locations();

// folder/bin/name, folder/name.
std::vector<std::string> tool_candidates(const std::string& folder, std::string_view name);

// The first candidate that is a regular executable file (following links), or
// "Could not locate binary {name} in resource_dir or current_dir fallback".
std::expected<std::string, std::string> locate_tool(const ToolLocations& where,
                                                    std::string_view name);

struct ImageTools {
  std::string cjxl;
  std::string jpegtran;
};

// Start-up step: fills the process-wide cell once when both cjxl and jpegtran are found.
void resolve_image_tools(const ToolLocations& where);

// The cell's copy, or none while it is empty.
std::optional<ImageTools> image_tools();

}  // namespace vortle::images
