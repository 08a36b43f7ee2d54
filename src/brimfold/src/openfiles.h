// Whether some process has a file open for writing or mapped writable and shared. Two
// process-wide snapshots answer it: A, the files behind every descriptor opened for writing
// (rebuilt when older than half a second), and B, the files behind every writable shared mapping
// (rebuilt when older than five seconds, and only asked when A has no hit). A hit in a cached
// snapshot is confirmed against one begun no earlier than the question, so a stale entry never
// causes a skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vortle::brimfold {

struct FileIdentity {
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.inode * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint32_t>(id.device));
  }
};

using IdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

// Immutable once built; shared among readers.
struct OpenFileSnapshot {
  IdentitySet identities;
  std::uint64_t started_ns = 0;  // monotonic clock when the build began
  bool contains(const FileIdentity& id) const { return identities.contains(id); }
};

// Processes that ran past their deadline, with the monotonic time until which they are skipped.
struct SlowProcessList {
  std::mutex mutex;
  std::unordered_map<pid_t, std::uint64_t> skip_until_ns;
};

struct SnapshotCache {
  std::mutex mutex;
  std::shared_ptr<const OpenFileSnapshot> current;
  SlowProcessList slow;
};

// Walks one process, adding what it finds; false when the deadline passed before it finished.
using Collector = std::function<bool(pid_t, IdentitySet&, std::uint64_t deadline_ns)>;
using SnapshotBuilder = std::function<std::shared_ptr<const OpenFileSnapshot>()>;

inline constexpr std::uint64_t kWriteFdMaxAgeNs = 500'000'000;
inline constexpr std::uint64_t kMappingMaxAgeNs = 5'000'000'000;
inline constexpr std::uint64_t kProcessDeadlineNs = 250'000'000;
inline constexpr std::uint64_t kSlowProcessSkipNs = 60'000'000'000;

// Never fails: a path that cannot be examined is not open.
bool is_file_open(const std::string& path);
// The same question answered only by snapshots begun no earlier than the question, so that a
// writer that opened the file a moment ago is seen (a miss is never taken from the cache). The
// last check before a swap uses it; concurrent questions still share one build.
bool is_file_open_now(const std::string& path);
bool is_file_open_now(const FileIdentity& id);
// The identity of a file as lstat reports it (st_dev, st_ino).
FileIdentity file_identity(std::int64_t device, std::uint64_t inode);

bool snapshot_contains(std::uint64_t now_ns, const FileIdentity& id, SnapshotCache& cache,
                       std::uint64_t max_age_ns, const SnapshotBuilder& builder);
// A snapshot whose build began at or after `cutoff_ns`; builds one under the cache's mutex when
// the current one is older, so concurrent questions wait for one build.
std::shared_ptr<const OpenFileSnapshot> cached_snapshot(SnapshotCache& cache,
                                                        std::uint64_t cutoff_ns,
                                                        const SnapshotBuilder& builder);
std::shared_ptr<const OpenFileSnapshot> build_open_file_snapshot(const Collector& collector,
                                                                 SlowProcessList& slow);

bool collect_write_fds(pid_t pid, IdentitySet& set, std::uint64_t deadline_ns);
bool collect_shared_write_mappings(pid_t pid, IdentitySet& set, std::uint64_t deadline_ns);

// The process-wide caches of the two kinds (for tests that need to look at them).
SnapshotCache& write_fd_cache();
SnapshotCache& mapping_cache();

}  // namespace vortle::brimfold
