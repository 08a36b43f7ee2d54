/*
 * Records how the process was started and, when asked, puts a fresh start of the same program in
 * its place with execv, under the same process id.
 */
#include "main/window/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vortle::window {

StartInfo record_start_info(int argc, char** argv) {
  StartInfo info;
  std::error_code ec;
  info.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec && argc > 0) info.executable = std::filesystem::absolute(argv[0], ec).string();
  for (int i = 0; i < argc; ++i) info.argv.emplace_back(argv[i]);
  if (info.argv.empty()) info.argv.push_back(info.executable);
  return info;
}

std::string restart_process(const StartInfo& info) {
  std::vector<char*> args;
  // The pointers lead into info.argv, which must therefore stay unchanged until execv has run.
  for (const auto& a : info.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  ::execv(info.executable.c_str(), args.data());
  return std::string("Could not restart ") + info.executable + ": " + std::strerror(errno);
}

}  // namespace vortle::window
