// The walk of one root: a folder root is read folder by folder in parallel on the process-wide
// pool, a file root is visited as a single file. The walk stays on the root's device, never
// enters excluded mount points, counts every regular file once however many hard links it has,
// keeps the first 20 errors, lists the files the caller's filter accepts and feeds the caller's
// progress record. walk_paths (roots.h) is the entry point; this header is its inside, open for
// the tests.
#pragma once

#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/stat.h"
#include "scan/counters.h"
#include "scan/firmlinks.h"
#include "scan/scan_list.h"
#include "scan/walk_error.h"

namespace vortle::scan {

// Whether a regular file is listed. Called concurrently from the walk's threads, only for regular
// files and only for the first link met of a multiply linked file. An empty filter lists nothing.
using WalkFilter = std::function<bool(const FileStat&)>;

// Called concurrently once for every listed file, right after it was listed, with the folder as
// walked (not its display form), the name bytes and the logical size.
using FileHook =
    std::function<void(std::string_view folder, std::string_view name, std::uint64_t size)>;

// Shared with the caller's progress thread, which may read the figures at any time. The caller
// zeroes them before the walk; the walk only adds, so they accumulate over the roots.
struct WalkProgress {
  FileHook hook;  // optional
  // Optional: called concurrently for every staged clone met in a folder (which is never listed),
  // with the folder as walked and the clone's name.
  std::function<void(std::string_view folder, std::string_view name)> staging_hook;
  std::atomic<std::uint64_t> rootIndex{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> errors{0};  // privacyBlocked + permissionDenied + otherErrors
};

// Paths in normal form (normal_path); membership is component-wise equality.
using PathSet = std::unordered_set<std::string>;

// The (device, inode) pairs of multiply linked files already counted; one per walk_paths call,
// shared by all its roots.
class HardLinkSet {
 public:
  // True when the pair was new.
  bool insert(std::int64_t dev, std::uint64_t ino);

 private:
  struct Hash {
    std::size_t operator()(const std::pair<std::int64_t, std::uint64_t>& k) const noexcept {
      return std::hash<std::uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(k.first));
    }
  };
  std::mutex lock_;
  std::unordered_set<std::pair<std::int64_t, std::uint64_t>, Hash> set_;
};

// One per pool thread and one for threads outside the pool.
struct WalkShard {
  std::mutex lock;
  ScanList list;
  ScanCounters counters;
};

struct WalkContext {
  WalkContext(std::size_t shard_count, const WalkFilter& filter, const std::atomic<bool>& cancel,
              WalkProgress& progress, HardLinkSet& hard_links, const PathSet& excluded_mounts,
              const Firmlinks* firmlinks, std::int64_t root_device, bool is_apfs)
      : shards(shard_count),
        filter(filter),
        cancel(cancel),
        progress(progress),
        hard_links(hard_links),
        excluded_mounts(excluded_mounts),
        firmlinks(firmlinks),
        root_device(root_device),
        is_apfs(is_apfs) {}

  std::vector<WalkShard> shards;
  const WalkFilter& filter;
  const std::atomic<bool>& cancel;
  WalkProgress& progress;
  HardLinkSet& hard_links;
  const PathSet& excluded_mounts;
  const Firmlinks* firmlinks;  // only when the root lies under the data-volume base
  std::int64_t root_device;    // 0 when the root could not be examined
  std::atomic<std::uint64_t> outstanding_jobs{0};  // spawned, not yet started
  std::mutex errors_lock;
  std::vector<WalkErrorItem> errors;  // at most kMaxErrorItems
  bool is_apfs;
  std::atomic<bool> partial{false};  // some job stopped for the cancel flag
};

// The local state of one directory job.
struct WalkWorker {
  WalkWorker(WalkContext& ctx, std::string folder) : ctx(ctx), folder(std::move(folder)) {}
  WalkContext& ctx;
  std::string folder;  // empty for a batch job
  ScanList list;       // at most one folder: this job's
  ScanCounters totals;
  ScanCounters since_flush;  // not yet handed to the progress record
};

// Subfolders of one folder, grouped for dispatch: the first 64 go out one by one, later ones in
// batches of 256, and whatever is left when the listing ends.
class SubfolderBatcher {
 public:
  static constexpr std::size_t kSingles = 64;
  static constexpr std::size_t kBatch = 256;
  std::optional<std::vector<std::string>> add(std::string folder);
  std::optional<std::vector<std::string>> finish();

 private:
  std::vector<std::string> batch_;
  std::size_t count_ = 0;
};

// Walks a folder root; returns when every job it started has ended. Runs on the global pool.
void walk_directory_tree(WalkContext& ctx, const std::string& root);

// One folder; `depth` counts the batches walked inline above it on this job's stack.
void read_directory(tbb::task_group& scope, WalkContext& ctx, const std::string& folder,
                    unsigned depth);
// A batch's folders, each at the batch's depth; idle pool threads may take some of them, so the
// folders are read in no fixed order and on any thread. Returns when each has been read.
void walk_directory_batch(tbb::task_group& scope, WalkContext& ctx,
                          const std::vector<std::string>& folders, unsigned depth);

// Counts, filters, lists and hooks one regular file (a folder entry or a file root).
void visit_file(WalkWorker& w, const std::string& path, std::string_view name);
void visit_file(WalkWorker& w, const platform::Stat& st, std::string_view name);
void record_walk_error(WalkWorker& w, std::string_view path, int err);
void add_walk_counters(WalkWorker& w, const ScanCounters& delta);
void flush_worker_state(WalkWorker& w);

// The shards' lists merged in shard order and their counters summed; the shards are emptied.
ScanList take_root_list(WalkContext& ctx, ScanCounters& counters);

// Extension jpg or jpeg in any letter case; a name whose only dot leads it has no extension.
bool is_jpeg_name(std::string_view name);

// The engine's staged clones, which the walker never counts or lists.
inline constexpr std::string_view kStagingPrefix = ".brimfold.tmp.";
bool is_staging_name(std::string_view name);
// The photo conversions' temporaries beside their photos (".vl-" + 32 lower-case hex digits +
// "." + a lower-case extension of letters and digits), which the walker never counts or lists
// either: they are a live branch's work or a killed one's leftovers, never a user's file.
bool is_conversion_temp_name(std::string_view name);

}  // namespace vortle::scan
