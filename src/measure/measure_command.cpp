/*
 * Measures queued paths and lets other threads cancel the work by id. The registry ties ids to
 * shared flags: cancelling only sets a flag, which the measuring loop reads between paths and the
 * walk receives too. Registering and unregistering are left to the caller of run_measure_paths.
 */
#include "measure/measure_command.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qos/qos.h"
#include "scan/roots.h"

namespace vortle::measure {

namespace {

struct Entry {
  std::string id;
  MeasureFlag flag;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives detached tasks at exit
  return *r;
}

// Whoever holds it walks one path; it guards no data.
std::mutex& measure_lock() {
  // Never freed, for the same reason as the registry.
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

void register_measurement(const std::string& measure_id, const MeasureFlag& flag) {
  std::lock_guard lock(registry().mutex);
  registry().entries.push_back({measure_id, flag});
}

void unregister_measurement(const MeasureFlag& flag) {
  std::lock_guard lock(registry().mutex);
  // Compares the pointers, not the flags' values, so another batch with the same id keeps its
  // entry.
  std::erase_if(registry().entries, [&](const Entry& e) { return e.flag == flag; });
}

void cancel_measurement(const std::string& measure_id) {
  std::lock_guard lock(registry().mutex);
  for (const Entry& e : registry().entries) {
    if (e.id == measure_id) e.flag->exchange(true);
  }
}

std::size_t running_measurements() {
  std::lock_guard lock(registry().mutex);
  return registry().entries.size();
}

void run_measure_paths(const std::vector<std::string>& paths, const std::atomic<bool>& cancel,
                       const MeasureChannel& on_measured) {
  qos::UtilityQosScope utility;
  qos::ensure_global_pool();
  for (const std::string& path : paths) {
    // Taken anew for each path, so two batches can take turns. It is still held while on_measured
    // runs, so that callback must not start a measurement on the same thread.
    std::lock_guard one_at_a_time(measure_lock());
    // Read after the wait for the lock, because the flag may have been set meanwhile.
    if (cancel.load()) return;
    scan::WalkProgress progress;
    scan::WalkResult walk = scan::walk_paths({path}, scan::WalkFilter{}, cancel, progress,
                                             scan::RelativeRoots::refused);
    // Incomplete totals are not sent, and returning here also drops the paths that remain.
    if (walk.partial || walk.roots.empty()) return;
    const scan::RootResult& root = walk.roots.front();
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["path"] = path;
    record["bytes"] = root.counters.logicalBytes;
    record["files"] = root.counters.files;
    record["status"] = scan::root_status_name(root.status);
    // Why a root is not walked, so that the page can say it ("Not a file or folder.").
    if (root.message) record["message"] = *root.message;
    // A path may hold bytes that are not UTF-8; they become replacement characters, where dump
    // would otherwise throw.
    on_measured(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace vortle::measure
