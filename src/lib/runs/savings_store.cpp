#include "lib/runs/savings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "brimfold/src/fsops.h"
#include "platform/flush.h"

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

namespace {

// The total in the file's text; 0 for text that does not hold one.
double total_in(const std::string& text) {
  if (!brimfold::is_valid_utf8(text)) return 0;
  // The JSON reader would skip a leading byte-order mark, but the file must start with its value.
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return 0;
  const auto it = v.find("globalSavingsMB");
  if (it == v.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// The stored total: 0 when there is no file, the error when there is one that cannot be read.
std::expected<double, int> read_total(const std::filesystem::path& folder) {
  const int fd = ::open((folder / kSavingsFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return 0.0;
    return std::unexpected(errno);
  }
  std::string text;
  char buf[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return total_in(text);
}

}  // namespace

double read_savings(const std::filesystem::path& folder) { return read_total(folder).value_or(0); }

double read_savings_locked(const std::filesystem::path& folder) {
  std::lock_guard lock(savings_lock());
  return read_savings(folder);
}

namespace {

// Rewrites the total once with `delta` added, under the savings lock; false when the file could
// not be replaced (it then holds the old total). `report` says so on standard error.
bool rewrite_total(const std::filesystem::path& folder, double delta_mb, bool report) {
  std::lock_guard lock(savings_lock());
  // A total that is there but cannot be read is not replaced by the delta alone: the deltas
  // wait for a rewrite that can read it.
  const auto stored_total = read_total(folder);
  if (!stored_total) {
    if (report)
      std::fprintf(stderr,
                   "Could not read the savings total in %s (%+.2f MB kept for the next write): "
                   "%s\n",
                   folder.c_str(), delta_mb, std::strerror(stored_total.error()));
    return false;
  }
  const double total = *stored_total + delta_mb;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  nlohmann::json record = nlohmann::json::object();
  record["globalSavingsMB"] =
      std::isfinite(total) ? nlohmann::json(total) : nlohmann::json(nullptr);
  const std::string bytes = record.dump();
  const std::string temp = (folder / temp_name()).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // The new total is on the disk before its name replaces the old one: a power cut then
    // leaves either total, never an empty file.
    errno = 0;
    if (!write_all(fd, bytes)) {
      err = errno != 0 ? errno : EIO;
    } else if (const platform::Status flushed = platform::full_fsync(fd); !flushed) {
      err = flushed.error();
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), (folder / kSavingsFileName).c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
  }
  const bool stored = err == 0;
  if (!stored && report) {
    std::fprintf(stderr,
                 "Could not store the savings total in %s (%+.2f MB kept for the next write): %s\n",
                 folder.c_str(), delta_mb, std::strerror(err));
  }
  if (!stored) return false;
  // Then the folder, so that the rename itself is on the disk. The new total has replaced the
  // old one whatever this answers, so its delta is stored: keeping it would count it twice. The
  // next rewrite flushes the folder again.
  if (const auto flushed = brimfold::flush_folder_of((folder / kSavingsFileName).string());
      !flushed)
    std::fprintf(stderr,
                 "Could not flush the folder %s after storing the savings total: %s; a power cut "
                 "may bring back the total before\n",
                 folder.c_str(), flushed.error().to_string().c_str());
  return true;
}

// The deltas of one folder that are not in its file yet. Deltas that arrive while a rewrite is
// under way wait for the next one, which stores them all at once, so that adders never queue
// for one rewrite each.
struct FolderDeltas {
  double sum = 0;             // taken in, not yet in the file
  std::uint64_t queued = 0;   // deltas taken in so far
  std::uint64_t settled = 0;  // deltas whose rewrite has been tried
  bool writing = false;
  bool kept = false;  // the last rewrite failed: `sum` holds deltas that must not be lost
};

struct PendingDeltas {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::filesystem::path, FolderDeltas> folders;  // entries never move nor go away
};

PendingDeltas& pending_deltas() {
  static PendingDeltas p;
  return p;
}

// Returns once every delta of `folder` up to `ticket` has been through a rewrite.
void settle(PendingDeltas& p, std::unique_lock<std::mutex>& lock,
            const std::filesystem::path& folder, FolderDeltas& f, std::uint64_t ticket) {
  while (f.settled < ticket) {
    if (f.writing) {
      p.done.wait(lock);
      continue;
    }
    f.writing = true;
    const double sum = f.sum;
    const std::uint64_t upto = f.queued;
    const bool report = !f.kept;  // one line for a run of failures, not one per try
    f.sum = 0;
    lock.unlock();
    bool stored = false;
    try {
      stored = rewrite_total(folder, sum, report);
    } catch (...) {
      // No memory for the path or the text: the deltas stay pending, as for a failed write.
    }
    lock.lock();
    if (!stored) f.sum += sum;
    f.kept = !stored;
    f.writing = false;
    f.settled = upto;
    p.done.notify_all();
  }
}

}  // namespace

void add_savings_in(const std::filesystem::path& folder, double delta_mb) {
  PendingDeltas& p = pending_deltas();
  std::unique_lock lock(p.mutex);
  FolderDeltas& f = p.folders[folder];
  f.sum += delta_mb;
  const std::uint64_t mine = ++f.queued;
  settle(p, lock, folder, f, mine);
}

void queue_savings_in(const std::filesystem::path& folder, double delta_mb) {
  PendingDeltas& p = pending_deltas();
  std::lock_guard lock(p.mutex);
  FolderDeltas& f = p.folders[folder];
  f.sum += delta_mb;
  ++f.queued;
}

void store_pending_savings_in(const std::filesystem::path& folder) {
  PendingDeltas& p = pending_deltas();
  std::unique_lock lock(p.mutex);
  const auto it = p.folders.find(folder);
  if (it == p.folders.end()) return;
  FolderDeltas& f = it->second;
  // Deltas kept after a failed rewrite are tried again even when nothing new came in.
  if (f.kept && !f.writing && f.settled == f.queued) ++f.queued;
  settle(p, lock, folder, f, f.queued);
}

void add_savings(const AppHandle& app, double delta_mb) {
  if (app.paths.data_dir.empty()) return;
  add_savings_in(app.paths.data_dir, delta_mb);
}

void queue_savings(const AppHandle& app, double delta_mb) {
  if (app.paths.data_dir.empty()) return;
  queue_savings_in(app.paths.data_dir, delta_mb);
}

void store_pending_savings(const AppHandle& app) {
  if (app.paths.data_dir.empty()) return;
  store_pending_savings_in(app.paths.data_dir);
}

double read_global_savings(const AppHandle& app) {
  if (app.paths.data_dir.empty()) return 0;
  return read_savings_locked(app.paths.data_dir);
}

}  // namespace vortle::app
