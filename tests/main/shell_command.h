// Runs a shell command line for the tests of this folder and keeps what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_main {

struct ShellRun {
  int status = -1;     // the exit status; -1 when it did not exit
  std::string output;  // standard output and error
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun r;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace test_main
