/*
 * Looks in another process for code that is neither shared with this one nor protected by
 * root-only paths. foreign_code_in gathers the texts from /proc, and foreign_code decides from
 * those texts, first by environment, then by mappings. The result names what was found or the
 * /proc file that could not be used, so a process that cannot be read is reported as well; an
 * empty result means nothing was found.
 */
#include "main/daemon/peer_process.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/root_only_path.h"

namespace vortle::daemon {

namespace {

struct Mapping {
  std::string device;  // as the maps file writes it ("fd:01")
  std::uint64_t inode = 0;
  std::string path;
};

// The file-backed executable mappings of a maps text.
std::vector<Mapping> executable_mappings(std::string_view maps) {
  std::vector<Mapping> out;
  std::istringstream in{std::string(maps)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    std::uint64_t inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    // The third permission letter is the execute bit, as in "r-xp".
    if (perms.size() < 3 || perms[2] != 'x' || inode == 0) continue;
    std::string path;
    // The rest of the line is taken whole, since a path may hold spaces and the " (deleted)"
    // ending is tested later.
    std::getline(fields >> std::ws, path);
    out.push_back({std::move(device), inode, std::move(path)});
  }
  return out;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> foreign_code(std::string_view env, std::string_view maps,
                                        std::string_view own_maps) {
  for (std::size_t start = 0; start < env.size();) {
    std::size_t end = env.find('\0', start);
    if (end == std::string_view::npos) end = env.size();
    const std::string_view entry = env.substr(start, end - start);
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT="}) {
      // A variable set to nothing loads nothing and is passed over; "LD_PRELOAD=/x.so" is reported
      // as "LD_PRELOAD", without the equals sign.
      if (entry.starts_with(name) && entry.size() > name.size()) {
        return std::string(name.substr(0, name.size() - 1));
      }
    }
    start = end + 1;
  }
  // Files are matched by device and inode rather than by path, so a file this process also runs is
  // accepted under whatever name the peer mapped it.
  std::set<std::pair<std::string, std::uint64_t>> own;
  for (const Mapping& m : executable_mappings(own_maps)) own.emplace(m.device, m.inode);
  for (const Mapping& m : executable_mappings(maps)) {
    if (own.contains({m.device, m.inode})) continue;
    // The kernel's own ("[vdso]") and nameless mappings carry an inode of 0 and were skipped.
    if (m.path.ends_with(" (deleted)") || !platform::only_root_can_change(m.path)) return m.path;
  }
  return std::nullopt;
}

std::optional<std::string> foreign_code_in(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto env = read_whole(base + "/environ");
  if (!env) return base + "/environ";
  auto maps = read_whole(base + "/maps");
  // An environment may rightly be empty, but a running program has mappings, so an empty maps text
  // counts as a failed read.
  if (!maps || maps->empty()) return base + "/maps";
  // Without its own maps the test only gets stricter: fewer files are accepted without the path
  // check.
  std::string own = read_whole("/proc/self/maps").value_or(std::string());
  // The peer's own executable was judged already (it must be the required program), wherever
  // it lies: count its mappings as ours.
  struct ::stat exe {};
  // If this fails, no line is added and the peer's executable is tested like its other mappings.
  if (::stat((base + "/exe").c_str(), &exe) == 0) {
    char line[128];
    // Devices are compared as text, so they are written in the maps format: major 253 and minor 1
    // give "fd:01".
    std::snprintf(line, sizeof line, "0-0 r-xp 0 %02x:%02x %llu /peer-executable\n",
                  major(exe.st_dev), minor(exe.st_dev),
                  static_cast<unsigned long long>(exe.st_ino));
    own += line;
  }
  return foreign_code(*env, *maps, own);
}

}  // namespace vortle::daemon
