/*
 * Starts the window mode by loading its code at run time. run_window finds the program's own
 * folder, derives the module's file name from the version, has the module opened and checked, and
 * hands over the arguments; a failure on the way becomes one line on standard error and status
 * 101.
 */
#include "main/window_loader/window_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "updates/window_module_file.h"

namespace vortle::window_loader {

namespace fs = std::filesystem;

fs::path window_module_path(const fs::path& program, std::string_view version) {
  return program.parent_path() / updates::window_module_file_name(version);
}

std::expected<WindowMain, std::string> open_window_module(const fs::path& path,
                                                          std::string_view version) {
  // RTLD_NOW resolves the module's functions here, so an unresolved one is reported as a failed
  // open and not met while the window runs. RTLD_LOCAL keeps its symbols out of the lookups of
  // libraries loaded later.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : path.string() + ": not opened"));
  }
  // Both names must match the extern "C" definitions in the module's entry exactly.
  const auto* module_version =
      static_cast<const char*>(::dlsym(module, "vortle_window_module_version"));
  auto* entry = reinterpret_cast<WindowMain>(::dlsym(module, "vortle_window_main"));
  std::string refused;
  if (module_version == nullptr || entry == nullptr) {
    refused = path.string() + " is not the window's module";
  } else if (version != module_version) {
    // The file name already carries the version; this compares the one built into the module,
    // which catches a renamed file.
    refused = path.string() + " is of version " + module_version + ", the program of version " +
              std::string(version);
  }
  // A refused module stays mapped: its toolkit's libraries, loaded with it, may have left
  // handlers and threads behind that unloading would pull out from under them.
  if (!refused.empty()) return std::unexpected(refused);
  return entry;
}

int run_window(int argc, char** argv) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "vortle: the window cannot start: the program's own path is unknown: %s\n",
                 ec.message().c_str());
    return 101;
  }
  auto entry = open_window_module(window_module_path(program, VORTLE_VERSION), VORTLE_VERSION);
  if (!entry) {
    std::fprintf(stderr, "vortle: the window cannot start: %s\n", entry.error().c_str());
    return 101;
  }
  return (*entry)(argc, argv);
}

}  // namespace vortle::window_loader
