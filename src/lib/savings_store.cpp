#include "lib/savings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "brimfold/src/fsops.h"

namespace vortle::app {

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Made exclusively under a fresh random name, so that no other writer's file is ever taken.
std::string temp_name() { return ".savings." + brimfold::random_uuid() + ".tmp"; }

}  // namespace

std::mutex& savings_lock() {
  static std::mutex m;
  return m;
}

double read_savings(const std::filesystem::path& folder) {
  std::ifstream in(folder / kSavingsFileName, std::ios::binary);
  if (!in) return 0;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return 0;
  const std::string text = ss.str();
  if (!brimfold::is_valid_utf8(text)) return 0;
  // The JSON reader would skip a leading byte-order mark, but the file must start with its value.
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return 0;
  const auto it = v.find("globalSavingsMB");
  if (it == v.end() || !it->is_number()) return 0;
  return it->get<double>();
}

double read_savings_locked(const std::filesystem::path& folder) {
  std::lock_guard lock(savings_lock());
  return read_savings(folder);
}

namespace {

// Rewrites the total once with `delta` added, under the savings lock.
void rewrite_total(const std::filesystem::path& folder, double delta_mb) {
  std::lock_guard lock(savings_lock());
  const double total = read_savings(folder) + delta_mb;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  nlohmann::json record = nlohmann::json::object();
  record["globalSavingsMB"] =
      std::isfinite(total) ? nlohmann::json(total) : nlohmann::json(nullptr);
  const std::string bytes = record.dump();
  const std::string temp = (folder / temp_name()).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool stored = false;
  if (fd >= 0) {
    const bool written = write_all(fd, bytes);
    stored = ::close(fd) == 0 && written &&
             ::rename(temp.c_str(), (folder / kSavingsFileName).c_str()) == 0;
    if (!stored) {
      const int e = errno;
      ::unlink(temp.c_str());
      errno = e;
    }
  }
  // The earlier total stays as it was; say that this change of it was not kept.
  if (!stored) {
    std::fprintf(stderr, "Could not store the savings total in %s (%+.2f MB not added): %s\n",
                 folder.c_str(), delta_mb, std::strerror(errno));
  }
}

// Deltas that arrive while a rewrite is under way wait for the next one, which stores them all
// at once: every file of a busy run still waits until its delta is in the file, but the files
// do not queue for one rewrite each.
struct PendingDeltas {
  std::mutex mutex;
  std::condition_variable done;
  bool writing = false;
  std::filesystem::path folder;
  double sum = 0;
  std::uint64_t queued = 0;  // deltas taken in so far
  std::uint64_t stored = 0;  // deltas written so far
};

PendingDeltas& pending_deltas() {
  static PendingDeltas p;
  return p;
}

}  // namespace

void add_savings_in(const std::filesystem::path& folder, double delta_mb) {
  PendingDeltas& p = pending_deltas();
  std::unique_lock lock(p.mutex);
  // Only deltas for one folder are gathered; another folder waits for the gathered ones.
  p.done.wait(lock, [&] { return p.queued == p.stored || p.folder == folder; });
  p.folder = folder;
  p.sum += delta_mb;
  const std::uint64_t mine = ++p.queued;
  while (p.stored < mine) {
    if (p.writing) {
      p.done.wait(lock);
      continue;
    }
    p.writing = true;
    const double sum = p.sum;
    const std::uint64_t upto = p.queued;
    p.sum = 0;
    lock.unlock();
    rewrite_total(folder, sum);
    lock.lock();
    p.writing = false;
    p.stored = upto;
    p.done.notify_all();
  }
}

void add_savings(const AppHandle& app, double delta_mb) {
  if (app.paths.data_dir.empty()) return;
  add_savings_in(app.paths.data_dir, delta_mb);
}

double read_global_savings(const AppHandle& app) {
  if (app.paths.data_dir.empty()) return 0;
  return read_savings_locked(app.paths.data_dir);
}

}  // namespace vortle::app
