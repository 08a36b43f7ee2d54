/*
 * Tells whether a file is open for writing, or mapped shared and writable, in some process. The
 * first means is a platform hold on the file itself; where that gives no answer, snapshots of the
 * process table are searched for the file's device and inode. There are two snapshot caches, one
 * for write descriptors and one for mappings, each with its own mutex and its own list of slow
 * processes. Quick questions accept a recent snapshot and confirm a hit with a fresh one, while
 * the strict ones behind WriterGuard demand a complete snapshot begun after the question.
 */
#include "brimfold/src/openfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/procinfo.h"
#include "platform/stat.h"

namespace vortle::brimfold {

namespace {

std::uint64_t now_ns() { return platform::clock_gettime_nsec_np(platform::CLOCK_UPTIME_RAW); }

// Asked once, about this process itself, and remembered. Both flavours fill the same record, so
// collect_shared_write_mappings can use either.
int region_flavour() {
  // The newer flavour is used when this system answers it with a full record.
  static const int flavour = [] {
    platform::proc_regionwithpathinfo info;
    std::memset(&info, 0, sizeof info);
    const int n = platform::proc_pidinfo(::getpid(), platform::PROC_PIDREGIONPATHINFO2, 0, &info,
                                         sizeof info);
    return n == static_cast<int>(sizeof info) ? platform::PROC_PIDREGIONPATHINFO2
                                              : platform::PROC_PIDREGIONPATHINFO;
  }();
  return flavour;
}

// The builder keeps a reference to `cache`, which must outlive it; the two caches here are
// function statics. cached_snapshot runs it with the cache's mutex held, so it touches only the
// slow list, which has a mutex of its own.
SnapshotBuilder builder_for(SnapshotCache& cache,
                            bool (*collector)(pid_t, IdentitySet&, std::uint64_t)) {
  return [&cache, collector](bool complete) {
    std::shared_ptr<const OpenFileSnapshot> built;
    // A helper thread acting for a caller would see only the caller's processes.
    platform::run_with_process_identity(
        [&] { built = build_open_file_snapshot(collector, cache.slow, complete); });
    return built;
  };
}

// With any other value, is_file_open and is_file_open_fd skip the hold and go to the snapshots.
std::atomic<EligibilityLook> eligibility_look{EligibilityLook::HoldThenSnapshots};

enum class Access { Yes, No, Unknown };

// Whether the calling thread could open the file; Unknown when the system cannot tell.
Access may_open(const std::string& path) {
  constexpr int kFlags = AT_EACCESS | AT_SYMLINK_NOFOLLOW;
  bool unknown = false;
  // Either kind of access is enough: a file that may be written but not read fails the first round
  // with EACCES and answers Yes in the second. An unexpected error in one round makes the answer
  // Unknown unless the other round succeeds.
  for (const int mode : {R_OK, W_OK}) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, kFlags) == 0) return Access::Yes;
    if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ENOENT) unknown = true;
  }
  return unknown ? Access::Unknown : Access::No;
}

}  // namespace

void set_eligibility_look(EligibilityLook look) { eligibility_look.store(look); }

// Unlike the brief probe in is_file_open, the hold stays in the returned guard, so writer_seen can
// later tell whether it was broken.
WriterGuard WriterGuard::take(const std::string& path, const FileIdentity& id) {
  WriterGuard g;
  g.id_ = id;
  g.hold_ = platform::FileHold::take(path.c_str());
  if (g.hold_.answer() == platform::HoldAnswer::InUse) {
    g.in_use_ = true;
  } else if (g.hold_.held() && !(file_identity(g.hold_.device(), g.hold_.inode()) == id)) {
    g.hold_.release();  // another file is at the path now: the snapshots answer for `id`
  }
  return g;
}

WriterGuard WriterGuard::take_fd(int fd, std::int64_t device, std::uint64_t inode) {
  WriterGuard g;
  g.id_ = file_identity(device, inode);
  g.hold_ = platform::FileHold::take_own_fd(fd, device, inode);
  if (g.hold_.answer() == platform::HoldAnswer::InUse) g.in_use_ = true;
  return g;
}

// A writer found when the guard was taken settles the answer for the guard's whole life. An intact
// hold answers without a process scan; with no hold, each call takes the strict route through the
// snapshots.
bool WriterGuard::writer_seen() {
  if (in_use_) return true;
  if (hold_.held()) return hold_.broken();
  return is_file_open_now(id_);
}

SnapshotCache& write_fd_cache() {
  static SnapshotCache cache;
  return cache;
}

SnapshotCache& mapping_cache() {
  static SnapshotCache cache;
  return cache;
}

// The collectors store the device number as the process records give it. dev32 brings a status's
// device into that form; without it the same file would not compare equal.
FileIdentity file_identity(std::int64_t device, std::uint64_t inode) {
  return {platform::dev32(static_cast<std::uint64_t>(device)), inode};
}

// Using `now` as the cutoff rules out any snapshot begun before this call. The mappings are
// searched as well because a shared mapping outlives the descriptor it was made from and then
// shows in no descriptor list.
bool is_file_open_now(const FileIdentity& id) {
  const std::uint64_t now = now_ns();
  if (cached_snapshot(write_fd_cache(), now, builder_for(write_fd_cache(), collect_write_fds), true)
          ->contains(id))
    return true;
  return cached_snapshot(mapping_cache(), now,
                         builder_for(mapping_cache(), collect_shared_write_mappings), true)
      ->contains(id);
}

// Judges a symbolic link as itself, and answers false when the path's status cannot be read.
bool is_file_open_now(const std::string& path) {
  auto st = platform::lstat(path.c_str());
  if (!st) return false;
  return is_file_open_now(file_identity(st->st_dev, st->st_ino));
}

namespace {

// The snapshots' answer for the file `id`, which the asking thread could open itself.
bool in_snapshots(const FileIdentity& id) {
  // One time serves both searches, and each kind has its own age limit. A "no" may come from a
  // snapshot as old as that limit; only a hit is checked again.
  const std::uint64_t now = now_ns();
  if (snapshot_contains(now, id, write_fd_cache(), kWriteFdMaxAgeNs,
                        builder_for(write_fd_cache(), collect_write_fds)))
    return true;
  return snapshot_contains(now, id, mapping_cache(), kMappingMaxAgeNs,
                           builder_for(mapping_cache(), collect_shared_write_mappings));
}

}  // namespace

bool is_file_open(const std::string& path) {
  if (eligibility_look.load() == EligibilityLook::HoldThenSnapshots) {
    // Taken and dropped at once: a writer who comes meanwhile waits no longer than that.
    const platform::FileHold probe = platform::FileHold::take(path.c_str());
    if (probe.answer() == platform::HoldAnswer::Held) return false;
    if (probe.answer() == platform::HoldAnswer::InUse) return true;
  }
  // The snapshots see every user's processes: they answer only for a file the asking thread
  // could open itself (the daemon acting for a caller), or they would tell whether others have
  // a file open that is closed to it.
  // A test that cannot be answered counts as in use: the file is left as it is.
  switch (may_open(path)) {
    case Access::No:
      return false;
    case Access::Unknown:
      return true;
    case Access::Yes:
      break;
  }
  auto st = platform::lstat(path.c_str());
  if (!st) return false;
  return in_snapshots(file_identity(st->st_dev, st->st_ino));
}

bool is_file_open_fd(int fd, std::int64_t device, std::uint64_t inode) {
  if (eligibility_look.load() == EligibilityLook::HoldThenSnapshots) {
    const platform::FileHold probe = platform::FileHold::take_own_fd(fd, device, inode);
    if (probe.answer() == platform::HoldAnswer::Held) return false;
    if (probe.answer() == platform::HoldAnswer::InUse) return true;
  }
  // The thread opened the file itself: the snapshots may answer for it.
  return in_snapshots(file_identity(device, inode));
}

bool snapshot_contains(std::uint64_t now, const FileIdentity& id, SnapshotCache& cache,
                       std::uint64_t max_age, const SnapshotBuilder& builder) {
  // With now 10000 and max_age 3000, a snapshot begun at 7000 or later will do. When the clock is
  // still below max_age, the unsigned subtraction would wrap to a huge cutoff, so a fresh snapshot
  // is asked for instead.
  const std::uint64_t cutoff = now >= max_age ? now - max_age : now;
  auto s1 = cached_snapshot(cache, cutoff, builder);
  if (!s1->contains(id)) return false;
  // A hit may be stale: confirm it with a snapshot begun no earlier than this question.
  auto s2 = cached_snapshot(cache, now, builder);
  return s2->contains(id);
}

std::shared_ptr<const OpenFileSnapshot> cached_snapshot(SnapshotCache& cache, std::uint64_t cutoff,
                                                        const SnapshotBuilder& builder,
                                                        bool complete) {
  // The lock stays held while building, so threads that ask together wait and can share one scan.
  // Callers keep a shared pointer, so a snapshot they are still reading survives its replacement.
  std::lock_guard lock(cache.mutex);
  // Age counts from the start of the scan, since a process looked at early may have opened a file
  // before the scan ended. A complete snapshot also serves a caller who does not need one, but not
  // the reverse.
  if (cache.current && cache.current->started_ns >= cutoff &&
      (cache.current->complete || !complete))
    return cache.current;
  cache.current = builder(complete);
  return cache.current;
}

std::shared_ptr<const OpenFileSnapshot> build_open_file_snapshot(const Collector& collector,
                                                                 SlowProcessList& slow,
                                                                 bool complete) {
  auto snap = std::make_shared<OpenFileSnapshot>();
  const std::uint64_t start = now_ns();
  snap->started_ns = start;
  snap->complete = complete;
  std::unordered_map<pid_t, std::uint64_t> skip;
  // The slow list is copied and later put back under its lock, so the lock is not held during the
  // scan. A complete snapshot neither reads nor changes the list: it visits slow processes too.
  if (!complete) {
    std::lock_guard lock(slow.mutex);
    skip = slow.skip_until_ns;
  }
  std::erase_if(skip, [start](const auto& e) { return e.second <= start; });

  const int n = platform::proc_listallpids(nullptr, 0);
  if (n > 0) {
    // The 64 spare slots leave room for processes that start between the two calls: an answer of
    // 300 gives 364 slots.
    std::vector<pid_t> pids(static_cast<std::size_t>(n) + 64);
    const int got =
        platform::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    const std::size_t count = got > 0 ? std::min(static_cast<std::size_t>(got), pids.size()) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t pid = pids[i];
      if (pid == 0 || skip.contains(pid)) continue;
      if (complete) {
        (void)collector(pid, snap->identities, std::numeric_limits<std::uint64_t>::max());
        continue;
      }
      const std::uint64_t t = now_ns();
      // What a collector found before its time ran out stays in the snapshot. The process is then
      // left out of incomplete scans until the skip time passes, counted from the end of this
      // attempt.
      if (!collector(pid, snap->identities, t + kProcessDeadlineNs))
        skip[pid] = now_ns() + kSlowProcessSkipNs;
    }
  }
  if (!complete) {
    std::lock_guard lock(slow.mutex);
    slow.skip_until_ns = std::move(skip);
  }
  return snap;
}

// False means only that the deadline passed. A process that has ended or cannot be inspected
// yields nothing and counts as done, so it is not put on the slow list.
bool collect_write_fds(pid_t pid, IdentitySet& set, std::uint64_t deadline) {
  const int size = platform::proc_pidinfo(pid, platform::PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size < 1) return true;
  const std::size_t entry = sizeof(platform::proc_fdinfo);
  // The size is rounded down to whole entries and given 128 spare bytes for descriptors opened
  // meanwhile. With 8-byte entries, an answer of 80 gives 208 bytes, or 26 entries.
  const std::size_t room = (static_cast<std::size_t>(size) / entry) * entry + 128;
  std::vector<platform::proc_fdinfo> fds(room / entry);
  const int got =
      platform::proc_pidinfo(pid, platform::PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(room));
  if (got < 1) return true;
  const std::size_t count = std::min(static_cast<std::size_t>(got) / entry, fds.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].proc_fdtype != platform::PROX_FDTYPE_VNODE) continue;
    if (now_ns() > deadline) return false;
    platform::vnode_fdinfo info;
    std::memset(&info, 0, sizeof info);
    const int n = platform::proc_pidfdinfo(pid, fds[i].proc_fd, platform::PROC_PIDFDVNODEINFO,
                                           &info, sizeof info);
    // A descriptor closed since the listing gives no full record and is passed over. Descriptors
    // open only for reading do not count.
    if (n == static_cast<int>(sizeof info) && (info.fi_openflags & platform::FWRITE) != 0)
      set.insert({info.vi_stat.vst_dev, info.vi_stat.vst_ino});
  }
  return true;
}

// Walks the address space upwards, each query starting where the last region ended, until no full
// record comes back.
bool collect_shared_write_mappings(pid_t pid, IdentitySet& set, std::uint64_t deadline) {
  const int flavour = region_flavour();
  std::uint64_t address = 0;
  for (;;) {
    platform::proc_regionwithpathinfo info;
    std::memset(&info, 0, sizeof info);
    const int n = platform::proc_pidinfo(pid, flavour, address, &info, sizeof info);
    if (n != static_cast<int>(sizeof info)) return true;
    if (now_ns() > deadline) return false;
    // Writes to a private mapping stay in the process's own copy, so only shared ones count. Inode
    // 0 marks a region with no file behind it.
    if ((info.pri_protection & platform::VM_PROT_WRITE) != 0 &&
        info.pri_inheritance == platform::VM_INHERIT_SHARE && info.vi_stat.vst_ino != 0)
      set.insert({info.vi_stat.vst_dev, info.vi_stat.vst_ino});
    std::uint64_t next = info.pri_address + info.pri_size;
    // A region that reaches the top of the address space would wrap the sum to a small number, so
    // it is pinned to the maximum. The next test ends the walk when the address no longer grows,
    // which would otherwise loop forever.
    if (next < info.pri_address) next = std::numeric_limits<std::uint64_t>::max();
    if (next <= address) return true;
    address = next;
  }
}

}  // namespace vortle::brimfold
