// Whether some process has a file open for writing or mapped writable and shared.
//
// Where the system can hold a file against writers (platform/file_hold.h), the hold answers:
// for any process of any user, without looking at any of them. The last look before a swap is a
// WriterGuard, which keeps that hold through the swap and the look after it, so that a writer
// who comes meanwhile waits and is seen. Eligibility asks with a hold that it drops at once.
//
// Where the file cannot be held, two process-wide snapshots answer: A, the files behind every
// descriptor opened for writing (rebuilt when older than half a second), and B, the files behind
// every writable shared mapping (rebuilt when older than five seconds, and only asked when A has
// no hit). A hit in a cached snapshot is confirmed against one begun no earlier than the
// question, so a stale entry never causes a skip. The last look before a swap takes fresh
// snapshots that walk every process to its end, the slow ones too. Snapshots are built with the
// process's own identity, also when the asking thread acts for a caller with the caller's (the
// helper daemon), so that other users' processes are seen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/file_hold.h"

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
  // Every process was walked to its end: none was left out as slow or cut at its deadline.
  bool complete = false;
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
// Builds a snapshot; with `complete` true, one that walks every process to its end.
using SnapshotBuilder = std::function<std::shared_ptr<const OpenFileSnapshot>(bool complete)>;

inline constexpr std::uint64_t kWriteFdMaxAgeNs = 500'000'000;
inline constexpr std::uint64_t kMappingMaxAgeNs = 5'000'000'000;
inline constexpr std::uint64_t kProcessDeadlineNs = 250'000'000;
inline constexpr std::uint64_t kSlowProcessSkipNs = 60'000'000'000;

// The identity of a file as lstat reports it (st_dev, st_ino).
FileIdentity file_identity(std::int64_t device, std::uint64_t inode);

// The last look for writers before the file at a path is swapped. Taken just before the swap
// and kept through it and through the look at the replaced file after it: where the file can be
// held, a writer who opens it meanwhile blocks until the release, and the engine sees it and
// puts the file back before letting the writer go on. Elsewhere each look is a fresh snapshot.
class WriterGuard {
 public:
  // `id` is the file the caller means to replace; a hold on anything else is not kept (the
  // caller's unchanged check sees the change).
  static WriterGuard take(const std::string& path, const FileIdentity& id);
  // The same on the read-only descriptor the caller opened itself on the file `device`, `inode`
  // (as stat.h reports them) and keeps open while the guard lives.
  static WriterGuard take_fd(int fd, std::int64_t device, std::uint64_t inode);

  // Whether a writer holds the file, or came for it since the guard was taken. Costs a system
  // call or two while the file is held, fresh snapshots of every process otherwise.
  bool writer_seen();
  // Whether the file is held (writers who come now wait).
  bool holds() const { return hold_.held(); }
  // Lets waiting writers go on; after a swap back they reach the original.
  void release() { hold_.release(); }

 private:
  platform::FileHold hold_;
  FileIdentity id_;
  bool in_use_ = false;
};

// For eligibility. Never fails: a path that cannot be examined is not open.
bool is_file_open(const std::string& path);
// The same for the file `device`, `inode` that the caller opened itself, read-only, at `fd`.
bool is_file_open_fd(int fd, std::int64_t device, std::uint64_t inode);
// The question answered only by snapshots begun no earlier than the question that walk every
// process to its end, so that a writer that opened the file a moment ago is seen (a miss is never
// taken from the cache) however many descriptors it has; concurrent questions still share one
// build. A WriterGuard that cannot hold its file asks it.
bool is_file_open_now(const std::string& path);
bool is_file_open_now(const FileIdentity& id);

// How eligibility asks (for benchmarks and tests): a hold taken and dropped where the file can
// be held, cached snapshots elsewhere (the default); or cached snapshots only.
enum class EligibilityLook { HoldThenSnapshots, SnapshotsOnly };
void set_eligibility_look(EligibilityLook look);

bool snapshot_contains(std::uint64_t now_ns, const FileIdentity& id, SnapshotCache& cache,
                       std::uint64_t max_age_ns, const SnapshotBuilder& builder);
// A snapshot whose build began at or after `cutoff_ns` (and, with `complete`, that walked every
// process to its end); builds one under the cache's mutex when the current one is older, so
// concurrent questions wait for one build.
std::shared_ptr<const OpenFileSnapshot> cached_snapshot(SnapshotCache& cache,
                                                        std::uint64_t cutoff_ns,
                                                        const SnapshotBuilder& builder,
                                                        bool complete = false);
// With `complete`, the slow list is neither read nor changed and no process has a deadline.
std::shared_ptr<const OpenFileSnapshot> build_open_file_snapshot(const Collector& collector,
                                                                 SlowProcessList& slow,
                                                                 bool complete = false);

bool collect_write_fds(pid_t pid, IdentitySet& set, std::uint64_t deadline_ns);
bool collect_shared_write_mappings(pid_t pid, IdentitySet& set, std::uint64_t deadline_ns);

// The process-wide caches of the two kinds (for tests that need to look at them).
SnapshotCache& write_fd_cache();
SnapshotCache& mapping_cache();

}  // namespace vortle::brimfold
