// A machine made as busy as a desktop with a browser open, for the passes of a benchmark that
// should run on one: ../shared/bench/busy-desktop.py started with `cat` as its command, so that
// its idle processes stay until the pipe to `cat` is closed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bench {

class BusyDesktop {
 public:
  // Starts the script and waits until its processes are ready; `ok()` says whether they are.
  BusyDesktop(const std::string& script, int procs, int fds) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string p = std::to_string(procs), f = std::to_string(fds);
      ::execlp("python3", "python3", script.c_str(), "--procs", p.c_str(), "--fds", f.c_str(), "--",
               "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Its first line says that the processes are ready.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ok_ = line.starts_with("busy desktop:");
    if (ok_) std::fprintf(stderr, "%s\n", line.c_str());
  }
  BusyDesktop(const BusyDesktop&) = delete;
  BusyDesktop& operator=(const BusyDesktop&) = delete;
  ~BusyDesktop() {
    if (stdin_ >= 0) ::close(stdin_);  // `cat` ends, and the script ends its processes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ok_ = false;
};

}  // namespace bench
