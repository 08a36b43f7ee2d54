// Starting the vortle executable as a process of its own and driving its page through the
// automation hook.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/shell/shell.h"

namespace vortle::window::testing {

std::string slurp(const std::filesystem::path& p);

// Starts `exe` with no arguments and the inherited environment, the given NAME=value entries in
// place of their own; standard output and error go to `output`.
pid_t start_process(const std::string& exe, const std::vector<std::string>& env,
                    const std::filesystem::path& output);

// Waits up to `limit` for the process to end; its wait status, or nothing when it still runs.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit);

// One automation client: sends an async function body, reads the answer line.
class Hook {
 public:
  explicit Hook(const std::filesystem::path& socket);  // retries for a minute
  ~Hook();
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The answer, or null when the connection ended first.
  app::Json run(const std::string& js);
  // Retries until the page has the shell object (the page may still be loading).
  app::Json run_when_ready(const std::string& js);
  // Runs `js` every 100 ms until it answers {"ok": <anything but null or false>}; the last answer.
  app::Json wait_for(const std::string& js, std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  int fd_ = -1;
};

}  // namespace vortle::window::testing
