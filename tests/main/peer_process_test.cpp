#include "main/daemon/peer_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vortle::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One executable mapping line of a maps file for `path` with the given device and inode.
std::string mapping(const std::string& path, const std::string& dev = "fd:01",
                    unsigned long inode = 0) {
  if (inode == 0) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) == 0) inode = st.st_ino;
  }
  return "7f0000000000-7f0000001000 r-xp 00000000 " + dev + " " + std::to_string(inode) +
         "                    " + path + "\n";
}

TEST(PeerProcess, ForeignCodeByEnvironmentAndMappings) {
  const std::string own = read_file("/proc/self/maps");
  // A library of this process is the program's own; a copy of it in a folder others can write
  // is not, and neither is a mapped file that has been deleted.
  std::string own_lib;
  for (std::istringstream in(own); std::getline(in, own_lib);) {
    if (own_lib.find(" r-xp ") != std::string::npos && own_lib.find(".so") != std::string::npos)
      break;
  }
  ASSERT_FALSE(own_lib.empty());
  const std::string lib_path = own_lib.substr(own_lib.find('/'));
  char tmpl[] = "/tmp/vortle-peer-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Not sticky: another user could swap the copy for a file of theirs.
  fs::permissions(dir, fs::perms::all);
  const std::string copy = dir + "/libcopy.so";
  fs::copy_file(lib_path, copy);
  const std::string system_object = "/usr/bin/env";  // root's, not mapped by this process

  struct Case {
    const char* name;
    std::string env, maps;
    std::optional<std::string> found;
  } cases[] = {
      {"nothing unusual", "HOME=/root\0PATH=/usr/bin\0"s, own_lib + "\n", std::nullopt},
      {"a preload", "A=1\0LD_PRELOAD=/x/lib.so\0"s, "", "LD_PRELOAD"},
      {"an audit module", "LD_AUDIT=/x/audit.so"s, "", "LD_AUDIT"},
      {"empty preload names nothing", "LD_PRELOAD=\0LD_AUDIT=\0"s, "", std::nullopt},
      {"a system object the program opened", "", mapping(system_object), std::nullopt},
      {"a library others could have written", "", mapping(copy, "00:99"), copy},
      {"a deleted library", "", mapping("/usr/lib/gone.so (deleted)", "00:99", 12345),
       "/usr/lib/gone.so (deleted)"},
      {"kernel and anonymous mappings", "",
       "7ffd000-7ffe000 r-xp 00000000 00:00 0                          [vdso]\n"
       "7f00000-7f01000 rwxp 00000000 00:00 0 \n",
       std::nullopt},
      {"not executable", "", "7f0-7f1 rw-p 00000000 00:99 777 " + copy + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foreign_code(c.env, c.maps, own), c.found) << c.name;
  }
  EXPECT_EQ(foreign_code_in(::getpid()), std::nullopt) << "this process runs only its own code";
  EXPECT_EQ(foreign_code_in(0x3fffffff), "/proc/1073741823/environ") << "a process that is gone";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vortle::daemon
