#include "scan/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/stat.h"
#include "qos/qos.h"
#include "scan/path_util.h"

namespace vortle::scan {

namespace {

// A job runs a batch inline only while it is this shallow and this many jobs already wait.
constexpr unsigned kMaxInlineDepth = 32;
constexpr std::uint64_t kBusyJobs = 1024;
// Counters reach the shared progress record every this many files and at the end of a job.
constexpr std::uint64_t kHandOverFiles = 256;

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

void hand_over(WalkWorker& w) {
  const ScanCounters& d = w.since_flush;
  WalkProgress& p = w.ctx.progress;
  if (d.files != 0) p.files.fetch_add(d.files, std::memory_order_relaxed);
  if (d.bytes != 0) p.bytes.fetch_add(d.bytes, std::memory_order_relaxed);
  if (d.error_count() != 0) p.errors.fetch_add(d.error_count(), std::memory_order_relaxed);
  w.since_flush = ScanCounters{};
}

bool cancelled(WalkContext& ctx) {
  if (!ctx.cancel.load(std::memory_order_relaxed)) return false;
  ctx.partial.store(true, std::memory_order_relaxed);
  return true;
}

void dispatch(tbb::task_group& scope, WalkContext& ctx, std::vector<std::string>&& batch,
              unsigned depth) {
  if (depth >= kMaxInlineDepth ||
      ctx.outstanding_jobs.load(std::memory_order_relaxed) < kBusyJobs) {
    ctx.outstanding_jobs.fetch_add(1, std::memory_order_relaxed);
    scope.run([&scope, &ctx, folders = std::move(batch)] {
      ctx.outstanding_jobs.fetch_sub(1, std::memory_order_relaxed);
      walk_directory_batch(scope, ctx, folders, 0);
    });
  } else {
    walk_directory_batch(scope, ctx, batch, depth + 1);
  }
}

// The entry's type from the listing, or from fstatat when the listing does not give it; -1 after
// a recorded error.
int entry_type(WalkWorker& w, int dir_fd, unsigned char d_type, const char* name) {
  switch (d_type) {
    case DT_FIFO:
    case DT_CHR:
    case DT_DIR:
    case DT_BLK:
    case DT_REG:
    case DT_LNK:
    case DT_SOCK:
      return d_type;
    default:
      break;
  }
  struct ::stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    record_walk_error(w, path_join(w.folder, name), errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Whether a subfolder is walked: on the root's volume (a mount point is never entered, and asked
// without triggering an automount) and, on APFS, not reported empty.
bool walk_subfolder(WalkWorker& w, int dir_fd, const char* name, const std::string& child) {
  struct ::stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    record_walk_error(w, child, errno);
    return false;
  }
  if (static_cast<std::int64_t>(st.st_dev) != w.ctx.root_device) return false;  // another volume
  if (w.ctx.is_apfs && st.st_nlink <= 2) return false;  // APFS reports an empty folder so
  return true;
}

// The listing buffer of a thread: getdents64 straight into it, without a DIR stream (whose
// fdopendir costs an fcntl and an fstat per folder) or a buffer allocated per folder.
struct Listing {
  static constexpr std::size_t kSize = 64 << 10;
  alignas(8) char buf[kSize];
};

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

}  // namespace

bool HardLinkSet::insert(std::int64_t dev, std::uint64_t ino) {
  std::lock_guard lock(lock_);
  return set_.emplace(dev, ino).second;
}

std::optional<std::vector<std::string>> SubfolderBatcher::add(std::string folder) {
  batch_.push_back(std::move(folder));
  ++count_;
  if (count_ <= kSingles || batch_.size() >= kBatch) return std::exchange(batch_, {});
  return std::nullopt;
}

std::optional<std::vector<std::string>> SubfolderBatcher::finish() {
  if (batch_.empty()) return std::nullopt;
  return std::exchange(batch_, {});
}

void walk_directory_tree(WalkContext& ctx, const std::string& root) {
  qos::run_in_pool([&] {
    tbb::task_group scope;
    // Returns once every job spawned into the scope, directly or not, has ended.
    scope.run_and_wait([&] { read_directory(scope, ctx, root, 0); });
  });
}

void read_directory(tbb::task_group& scope, WalkContext& ctx, const std::string& folder,
                    unsigned depth) {
  if (cancelled(ctx)) return;
  WalkWorker w(ctx, folder);
  SubfolderBatcher batcher;

  // O_NOFOLLOW: a folder swapped for a link after it was listed is not followed elsewhere.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    record_walk_error(w, folder, errno);
    flush_worker_state(w);
    return;
  }
  // A batch dispatched inline lists its folders on this thread while this listing is still
  // being read: each listing in progress has a buffer of its own, kept for the thread's next.
  thread_local std::vector<std::unique_ptr<Listing>> spare;
  std::unique_ptr<Listing> listing;
  if (spare.empty()) {
    listing = std::make_unique<Listing>();
  } else {
    listing = std::move(spare.back());
    spare.pop_back();
  }
  bool stop = false;
  while (!stop) {
    if (cancelled(ctx)) break;
    const long n = ::syscall(SYS_getdents64, fd, listing->buf, Listing::kSize);
    if (n <= 0) {
      if (n < 0) record_walk_error(w, folder, errno);
      break;
    }
    for (long at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const LinuxDirent64*>(listing->buf + at);
      at += ent->d_reclen;
      const char* cname = ent->d_name;
      const std::string_view name(cname);
      if (name == "." || name == "..") continue;
      switch (entry_type(w, fd, ent->d_type, cname)) {
        case DT_DIR: {
          // Folders joined from a normal root are already in normal form.
          std::string child = path_join(folder, name);
          if (!ctx.excluded_mounts.empty() && ctx.excluded_mounts.contains(child)) break;
          if (!walk_subfolder(w, fd, cname, child)) break;
          if (auto batch = batcher.add(std::move(child)))
            dispatch(scope, ctx, std::move(*batch), depth);
          break;
        }
        case DT_REG:
          if (is_staging_name(name) || is_conversion_temp_name(name)) {
            if (ctx.progress.staging_hook) ctx.progress.staging_hook(folder, name);
            break;
          }
          if (auto st = platform::fstatat(fd, cname, folder); st) {
            visit_file(w, *st, name);
          } else {
            record_walk_error(w, path_join(folder, name), st.error());
          }
          break;
        case DT_LNK: {
          ScanCounters delta;
          delta.symlinks = 1;
          add_walk_counters(w, delta);
          break;
        }
        default:
          break;
      }
      if (cancelled(ctx)) {
        stop = true;
        break;
      }
    }
  }
  ::close(fd);
  spare.push_back(std::move(listing));
  flush_worker_state(w);
  // Also after a cancel: the batch's job stops at its own check.
  if (auto batch = batcher.finish()) dispatch(scope, ctx, std::move(*batch), depth);
}

namespace {

// The batch loops open on this thread's stack. A thread that waits for a loop's parts may run a
// batch spawned inside that loop, which opens a loop of its own, and so on as deep as the tree:
// past a few, a batch is walked as a plain loop, which never waits.
thread_local unsigned t_open_loops = 0;
constexpr unsigned kMaxOpenLoops = 4;

}  // namespace

void walk_directory_batch(tbb::task_group& scope, WalkContext& ctx,
                          const std::vector<std::string>& folders, unsigned depth) {
  // Each folder was checked (volume, APFS emptiness) when its parent listed it. The batch stays
  // one job, but a loop with a grain of one folder on the same pool lets a thread that runs dry
  // take its folders: one job walking a wide folder's hundreds of subfolders alone left the
  // other processors idle. Only a thread that has nothing else to do steals a part of the loop,
  // so on a busy pool the batch still runs on its own thread. Isolated: a thread that waits for
  // the loop's parts takes no batch from outside it meanwhile.
  const auto walk = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      if (cancelled(ctx)) return;
      read_directory(scope, ctx, folders[i], depth);
    }
  };
  if (t_open_loops >= kMaxOpenLoops) {
    walk(0, folders.size());
    return;
  }
  struct Open {
    Open() { ++t_open_loops; }
    ~Open() { --t_open_loops; }
  } open;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, folders.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& part) { walk(part.begin(), part.end()); });
  });
}

void visit_file(WalkWorker& w, const std::string& path, std::string_view name) {
  auto st = platform::lstat(path.c_str());
  if (!st) {
    record_walk_error(w, path, st.error());
    return;
  }
  visit_file(w, *st, name);
}

void visit_file(WalkWorker& w, const platform::Stat& st, std::string_view name) {
  const FileStat fs{non_negative(st.st_size), non_negative(st.st_blocks) * 512, st.st_nlink,
                    st.st_flags};
  ScanCounters delta;
  if (fs.nlink >= 2) {
    if (!w.ctx.hard_links.insert(st.st_dev, st.st_ino)) {
      delta.extraLinks = 1;
      add_walk_counters(w, delta);
      return;
    }
    delta.linkedFiles = 1;
  }
  delta.files = 1;
  delta.bytes = fs.allocated;
  delta.logicalBytes = fs.size;
  if (is_jpeg_name(name)) {
    delta.jpegFiles = 1;
    delta.jpegBytes = fs.allocated;
  }
  if (w.ctx.filter && w.ctx.filter(fs)) {
    ScanList& list = w.list;
    if (list.dirs.empty()) list.dirs.push_back(display_path(w.ctx.firmlinks, w.folder));
    list.entries.push_back(
        {list.names.size(), fs.size, 0, static_cast<std::uint32_t>(name.size())});
    list.names.append(name);
    if (w.ctx.progress.hook) w.ctx.progress.hook(w.folder, name, fs.size);
  }
  add_walk_counters(w, delta);
}

void record_walk_error(WalkWorker& w, std::string_view path, int err) {
  ScanCounters delta;
  switch (classify_walk_error(err)) {
    case WalkErrorClass::privacyBlocked:
      delta.privacyBlocked = 1;
      break;
    case WalkErrorClass::permissionDenied:
      delta.permissionDenied = 1;
      break;
    case WalkErrorClass::vanished:
      delta.vanished = 1;
      add_walk_counters(w, delta);
      return;
    case WalkErrorClass::otherErrors:
      delta.otherErrors = 1;
      break;
  }
  {
    std::lock_guard lock(w.ctx.errors_lock);
    if (w.ctx.errors.size() < kMaxErrorItems) {
      w.ctx.errors.push_back(
          {lossy_utf8(display_path(w.ctx.firmlinks, path)), walk_error_message(err)});
    }
  }
  add_walk_counters(w, delta);
}

void add_walk_counters(WalkWorker& w, const ScanCounters& delta) {
  w.totals += delta;
  w.since_flush += delta;
  if (w.since_flush.files >= kHandOverFiles) hand_over(w);
}

void flush_worker_state(WalkWorker& w) {
  hand_over(w);
  WalkContext& ctx = w.ctx;
  const int index = tbb::this_task_arena::current_thread_index();
  std::size_t pick = ctx.shards.size() - 1;
  if (qos::is_pool_thread() && index >= 0 &&
      static_cast<std::size_t>(index) + 1 < ctx.shards.size()) {
    pick = static_cast<std::size_t>(index);
  }
  WalkShard& shard = ctx.shards[pick];
  {
    std::lock_guard lock(shard.lock);
    shard.counters += w.totals;
    merge_worker_lists(shard.list, std::move(w.list));
  }
  w.totals = ScanCounters{};
  w.folder.clear();
  w.folder.shrink_to_fit();
}

ScanList take_root_list(WalkContext& ctx, ScanCounters& counters) {
  // Room for the whole list once the first shard is in: grown shard by shard it would need up to
  // twice its size while the other shards still hold theirs.
  std::size_t dirs = 0, names = 0, entries = 0;
  for (WalkShard& s : ctx.shards) {
    std::lock_guard lock(s.lock);
    dirs += s.list.dirs.size();
    names += s.list.names.size();
    entries += s.list.entries.size();
  }
  ScanList list;
  counters = ScanCounters{};
  bool reserved = false;
  for (WalkShard& s : ctx.shards) {
    std::lock_guard lock(s.lock);
    counters += s.counters;
    s.counters = ScanCounters{};
    merge_worker_lists(list, std::move(s.list));
    if (!reserved && !list.entries.empty()) {
      list.dirs.reserve(dirs);
      list.names.reserve(names);
      list.entries.reserve(entries);
      reserved = true;
    }
  }
  return list;
}

bool is_jpeg_name(std::string_view name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext) || (ext.size() != 3 && ext.size() != 4)) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "jpg" || lower == "jpeg";
}

bool is_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && is_valid_utf8(name);
}

bool is_conversion_temp_name(std::string_view name) {
  static constexpr std::string_view kPrefix = ".vl-";
  static constexpr std::size_t kDigits = 32;
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kDigits + 2) return false;
  const std::string_view hex = name.substr(kPrefix.size(), kDigits);
  const std::string_view rest = name.substr(kPrefix.size() + kDigits);
  auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto ext_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (!std::all_of(hex.begin(), hex.end(), lower_hex)) return false;
  if (rest.front() != '.' || rest.size() > 17) return false;
  return std::all_of(rest.begin() + 1, rest.end(), ext_char);
}

}  // namespace vortle::scan
