#include "images/tools.h"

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
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> first_present(const std::string& folder, std::string_view name) {
  for (auto& c : tool_candidates(folder, name)) {
    struct ::stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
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
    if (auto p = first_present(*where.resource_dir, name)) return *p;
  }
  if (auto cwd = current_folder()) {
    if (auto p = first_present(*cwd, name)) return *p;
  }
  if (where.system_fallback) {
    if (auto p = first_present(kSystemToolFolder, name)) return *p;
  }
  return std::unexpected("Could not locate binary " + std::string(name) +
                         " in resource_dir or current_dir fallback");
}

void resolve_image_tools(const ToolLocations& where) {
  auto cjxl = locate_tool(where, "cjxl");
  auto jpegtran = locate_tool(where, "jpegtran");
  if (!cjxl || !jpegtran) return;
  ToolCell& c = cell();
  std::lock_guard lock(c.mu);
  if (!c.tools) c.tools = ImageTools{*cjxl, *jpegtran};
}

std::optional<ImageTools> image_tools() {
  ToolCell& c = cell();
  std::lock_guard lock(c.mu);
  return c.tools;
}

}  // namespace vortle::images
