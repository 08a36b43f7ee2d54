// Runs a shell command line for a test and keeps what it wrote to standard output (append "2>&1"
// for its errors too).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

struct ShellRun {
  int status = -1;     // the exit status; -1 when it could not run or did not exit
  std::string output;  // what it wrote to standard output
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun r;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The output with its trailing newlines and spaces taken off: a name or number a tool printed.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace test_support
