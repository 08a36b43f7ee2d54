/*
 * Looks for tools in a configured folder, then the working folder, then a system folder, and keeps
 * the paths found in one process-wide cell. The first runnable candidate wins, so earlier folders
 * take precedence. resolve_image_tools fills the cell and image_tools copies it out, both under
 * its mutex; until a resolve has succeeded the copy is empty.
 */
#include "images/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vortle::images {

ToolLocations default_tool_locations() {
  ToolLocations where;
  const char* dir = std::getenv(kResourceDirVariable);
  if (dir != nullptr && *dir != '\0') where.resource_dir = dir;
  return where;
}

std::vector<std::string> tool_candidates(const std::string& folder, std::string_view name) {
  // "/opt/x" and "cjxl" give "/opt/x/bin/cjxl", then "/opt/x/cjxl"; an empty folder gives the
  // relative "bin/cjxl" and "cjxl".
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  return {base + "bin/" + std::string(name), base + std::string(name)};
}

namespace {

std::optional<std::string> current_folder() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer was too small, so it doubles from 4096; the last try is at 2 MiB,
    // and any other error ends the search at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// A folder, a device or a file without execute permission of that name is passed over: only a
// program that can be run is taken.
bool runnable(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS asks for the effective user, where the default would ask for the real one.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> first_runnable(const std::string& folder, std::string_view name) {
  for (auto& c : tool_candidates(folder, name)) {
    if (runnable(c)) return c;
  }
  return std::nullopt;
}

struct ToolCell {
  std::optional<ImageTools> tools;
  std::mutex mu;
};

ToolCell& cell() {
  static ToolCell c;
  return c;
}

}  // namespace

std::expected<std::string, std::string> locate_tool(const ToolLocations& where,
                                                    std::string_view name) {
  if (where.resource_dir) {
    if (auto p = first_runnable(*where.resource_dir, name)) return *p;
  }
  // Whoever controls the working folder must not choose what root runs.
  if (::geteuid() != 0) {
    if (auto cwd = current_folder()) {
      if (auto p = first_runnable(*cwd, name)) return *p;
    }
  }
  if (where.system_fallback) {
    if (auto p = first_runnable(kSystemToolFolder, name)) return *p;
  }
  return std::unexpected("Could not locate binary " + std::string(name) +
                         " in resource_dir or current_dir fallback");
}

void resolve_image_tools(const ToolLocations& where) {
  auto cjxl = locate_tool(where, "cjxl");
  auto jpegtran = locate_tool(where, "jpegtran");
  // Both or neither: with one tool missing the cell stays as it was, and a later call may still
  // fill it.
  if (!cjxl || !jpegtran) return;
  ToolCell& c = cell();
  std::lock_guard lock(c.mu);
  // The first complete pair stays; later calls do not replace it.
  if (!c.tools) c.tools = ImageTools{*cjxl, *jpegtran};
}

std::optional<ImageTools> image_tools() {
  ToolCell& c = cell();
  std::lock_guard lock(c.mu);
  return c.tools;
}

}  // namespace vortle::images
