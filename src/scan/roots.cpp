/*
 * Takes the caller's roots through a whole walk. Each is first classified as ready or already
 * finished (failed or skipped), then ready roots inside other ready ones are finished too, and the
 * remaining ones are walked in the caller's order. All roots must be classified before the first
 * walk, because the nesting test compares them with one another. The volume layout, the hard-link
 * set and the file list are shared by the roots of one call, while each walked root has a context,
 * counters and errors of its own.
 */
#include "scan/roots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/stat.h"
#include "qos/qos.h"
#include "scan/home.h"
#include "scan/path_util.h"
#include "scan/volumes.h"

namespace vortle::scan {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so 1,999,999 ns is 1 ms; a zero or negative duration gives 0.
std::uint64_t whole_ms(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) / 1'000'000 : 0;
}

// The counters stay at zero: a skipped root is not an error.
FinishedRoot skipped(const std::string& message) {
  return FinishedRoot{RootStatus::skipped, message, {}};
}

// A root that names no file the walk may look at: one error of its own, like any failed root.
FinishedRoot refused(std::string message) {
  FinishedRoot f{RootStatus::failed, std::move(message), {}};
  f.counters.otherErrors = 1;
  return f;
}

// realpath: every link resolved, "." and ".." gone.
platform::Result<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return platform::last_error();
  return std::string(p.get());
}

// Walks one root and adds its files to `total`. `hard_links` is carried from root to root, whereas
// the context is made anew, so one root's errors and partial flag do not reach the next.
RootResult walk_ready_root(const PreparedRoot& root, const ReadyRoot& ready,
                           const VolumeLayout& layout, const WalkFilter& filter,
                           const std::atomic<bool>& cancel, WalkProgress& progress,
                           HardLinkSet& hard_links, ScanList& total) {
  const auto start = Clock::now();
  const std::string& walk_path = ready.walk_path;
  // Looked up again, because the root may have changed or gone since it was classified, above all
  // while earlier roots were walked. A failure now is recorded as an error of the walk and does
  // not turn the status into failed.
  auto st = platform::lstat(walk_path.c_str());
  const std::int64_t root_device = st ? st->st_dev : 0;
  auto fs = statfs(walk_path.c_str());
  const bool is_apfs = fs && fs->f_fstypename == "apfs";
  const Firmlinks* firmlinks =
      ready.on_data_volume && layout.firmlinks ? &*layout.firmlinks : nullptr;

  WalkContext ctx(qos::pool_thread_count() + 1, filter, cancel, progress, hard_links,
                  layout.excluded_mounts, firmlinks, root_device, is_apfs);
  if (!st) {
    WalkWorker w(ctx, walk_path);
    record_walk_error(w, walk_path, st.error());
    flush_worker_state(w);
  } else if (S_ISDIR(st->st_mode)) {
    walk_directory_tree(ctx, walk_path);
  } else {
    // A single file is visited as if it had been met in its parent folder.
    std::string parent;
    if (!path_parent(walk_path, parent)) parent.assign(1, '/');
    WalkWorker w(ctx, parent);
    const std::string_view name = path_file_name(walk_path);
    // A staged clone given as a root is still the engine's: never counted or listed.
    if (!is_staging_name(name)) visit_file(w, walk_path, name);
    flush_worker_state(w);
  }

  RootResult r;
  r.path = root.text;
  // For example "~/x" or a link to a folder, where the walked path differs from the caller's text.
  // The bytes may not be UTF-8, hence the lossy form.
  if (walk_path != root.text) r.scannedPath = lossy_utf8(walk_path);
  r.status = ctx.partial.load() ? RootStatus::partial : RootStatus::complete;
  ScanList list = take_root_list(ctx, r.counters);
  {
    // The error list is shared by the context's workers and is taken under its lock.
    std::lock_guard lock(ctx.errors_lock);
    r.errors = std::move(ctx.errors);
  }
  // Taken before the merge, so joining the lists is not part of the root's time.
  r.elapsedMs = whole_ms(Clock::now() - start);
  merge_worker_lists(total, std::move(list));
  return r;
}

}  // namespace

const char* root_status_name(RootStatus s) {
  switch (s) {
    case RootStatus::complete:
      return "complete";
    case RootStatus::partial:
      return "partial";
    case RootStatus::notScanned:
      return "notScanned";
    case RootStatus::failed:
      return "failed";
    case RootStatus::skipped:
      return "skipped";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

std::string inside_message(const std::string& outer_root_text) {
  return "Inside " + outer_root_text + ", which is already counted.";
}

std::string relative_path_message(const std::string& root_text) {
  return "Refusing the relative path \"" + root_text + "\": give the full path of each item.";
}

// With a table, each mount point goes in under both spellings. If /Users maps to Users under the
// base, /Users/me/m is also entered as /System/Volumes/Data/Users/me/m, so it is found whichever
// form is looked up. The entries are in normal form, as lookups compare whole strings.
PathSet excluded_mount_set(const std::vector<std::string>& mount_points,
                           const std::optional<Firmlinks>& firmlinks) {
  PathSet out;
  for (const std::string& m : mount_points) {
    if (path_equal(m, "/")) continue;
    if (firmlinks) out.insert(normal_path(data_volume_form(*firmlinks, m)));
    out.insert(normal_path(m));
  }
  return out;
}

// The order matters: the table depends on the mount points, and the excluded set on both. When the
// mount table cannot be read there are no mount points, hence no firmlinks and no exclusions.
VolumeLayout read_volume_layout() {
  VolumeLayout layout;
  if (auto mounts = getfsstat()) {
    for (StatfsInfo& m : *mounts) layout.mount_points.push_back(std::move(m.f_mntonname));
  }
  layout.firmlinks = load_firmlinks(layout.mount_points);
  layout.excluded_mounts = excluded_mount_set(layout.mount_points, layout.firmlinks);
  return layout;
}

// A root that was not found is failed with a message but raises no counter, so unread_items does
// not count it either.
FinishedRoot failed_root_result(int err) {
  FinishedRoot f{RootStatus::failed, walk_error_message(err), {}};
  switch (classify_walk_error(err)) {
    case WalkErrorClass::privacyBlocked:
      f.counters.privacyBlocked = 1;
      break;
    case WalkErrorClass::permissionDenied:
      f.counters.permissionDenied = 1;
      break;
    case WalkErrorClass::vanished:
      break;
    case WalkErrorClass::otherErrors:
      f.counters.otherErrors = 1;
      break;
  }
  return f;
}

// Each test that fails finishes the root at once with its own message; only a root that passes all
// of them becomes ready.
PreparedRoot classify_root(const std::string& text, const VolumeLayout& layout,
                           RelativeRoots relative) {
  PreparedRoot root{text, FinishedRoot{}};
  if (text.find('\0') != std::string::npos) {
    root.state = refused(kNulPathMessage);
    return root;
  }
  const std::string expanded = expand_root_home_path(text);
  if (relative == RelativeRoots::refused && !expanded.starts_with('/')) {
    root.state = refused(relative_path_message(text));
    return root;
  }

  // lstat shows a link as a link, which the tests below need to tell it from its target.
  auto st = platform::lstat(expanded.c_str());
  if (!st) {
    root.state = failed_root_result(st.error());
    return root;
  }
  const bool is_dir = S_ISDIR(st->st_mode);
  const bool is_link = S_ISLNK(st->st_mode);
  if (is_link) {
    // A dangling link fails here, a link to a file is skipped, and a link to a folder goes on and
    // is walked at its target.
    auto target = platform::stat(expanded.c_str());
    if (!target) {
      root.state = failed_root_result(target.error());
      return root;
    }
    if (!S_ISDIR(target->st_mode)) {
      root.state = skipped(kLinkMessage);
      return root;
    }
  } else if (!is_dir && !S_ISREG(st->st_mode)) {
    root.state = skipped(kNotFileMessage);
    return root;
  }

  // The nesting test compares components as text, so links and ".." have to be resolved first.
  auto canonical = canonical_path(expanded);
  if (!canonical) {
    root.state = failed_root_result(canonical.error());
    return root;
  }

  ReadyRoot ready;
  // The root of a split system is walked as its data volume.
  if (layout.firmlinks && *canonical == "/") {
    ready.walk_path = ready.compare_path = layout.firmlinks->base;
  } else if (layout.firmlinks) {
    ready.walk_path = *canonical;
    // Only the comparison uses the data-volume form. If /Users maps to Users under the base,
    // /Users/me is walked as given but compared as /System/Volumes/Data/Users/me, and so is found
    // to lie inside a root "/".
    ready.compare_path = data_volume_form(*layout.firmlinks, *canonical);
  } else {
    ready.walk_path = ready.compare_path = *canonical;
  }

  // A failed statfs does not stop the root: the walk will meet whatever is wrong.
  if (auto fs = statfs(ready.walk_path.c_str()); fs && (fs->f_flags & MNT_RDONLY)) {
    root.state = skipped(kReadOnlyMessage);
    return root;
  }

  // Opened only to learn whether the folder can be listed. If not, the root itself fails with the
  // reason, instead of being walked to an empty result.
  if (is_dir || is_link) {
    DIR* d = ::opendir(ready.walk_path.c_str());
    if (d == nullptr) {
      root.state = failed_root_result(errno);
      return root;
    }
    ::closedir(d);
  }

  // Tests the spelling that is walked, not `compare_path`: /Users/me gives false even when the
  // table maps it to the data volume. Only paths under the base have to be turned back for
  // display.
  ready.on_data_volume =
      layout.firmlinks && path_starts_with(ready.walk_path, layout.firmlinks->base);
  root.state = std::move(ready);
  return root;
}

// A root finished here is no longer ready and so cannot be the outer one for later roots. Of "/a"
// and "/a", the first passes over the second since j >= i, and the second is then found inside the
// first.
void apply_nesting(std::vector<PreparedRoot>& roots, const PathSet& excluded_mounts) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!roots[i].ready()) continue;
    const std::string inner = normal_path(std::get<ReadyRoot>(roots[i].state).compare_path);
    for (std::size_t j = 0; j < roots.size(); ++j) {
      if (!roots[j].ready()) continue;
      const std::string outer = normal_path(std::get<ReadyRoot>(roots[j].state).compare_path);
      if (!path_starts_with(inner, outer)) continue;
      // Of two equal roots only the later one is inside; a root never contains itself.
      if (inner == outer && j >= i) continue;
      // Upward from the inner root: a mount point on the way means the outer walk never gets
      // here, since walks do not enter mount points.
      bool inside = false;
      std::string current = inner;
      for (;;) {
        // Tested before the mount points, because an outer root may be a mount point itself:
        // /Volumes/X/a is inside /Volumes/X, but not inside /Volumes, as the climb stops at X.
        if (current == outer) {
          inside = true;
          break;
        }
        if (excluded_mounts.contains(current)) break;
        std::string parent;
        if (!path_parent(current, parent)) break;
        current = std::move(parent);
      }
      if (inside) {
        roots[i].state = skipped(inside_message(roots[j].text));
        break;
      }
    }
  }
}

WalkResult walk_paths(const std::vector<std::string>& roots, const WalkFilter& filter,
                      const std::atomic<bool>& cancel, WalkProgress& progress,
                      RelativeRoots relative) {
  const auto start = Clock::now();
  // The pool has to exist before a root's context is sized by its thread count.
  qos::ensure_global_pool();
  const VolumeLayout layout = read_volume_layout();

  std::vector<PreparedRoot> prepared;
  prepared.reserve(roots.size());
  for (const std::string& text : roots) prepared.push_back(classify_root(text, layout, relative));
  apply_nesting(prepared, layout.excluded_mounts);

  WalkResult result;
  HardLinkSet hard_links;
  for (std::size_t k = 0; k < prepared.size(); ++k) {
    progress.rootIndex.store(k);
    const PreparedRoot& root = prepared[k];
    // Handled before the cancel flag is read, so a failed or skipped root keeps its status and
    // message even in a cancelled run.
    if (const auto* finished = std::get_if<FinishedRoot>(&root.state)) {
      RootResult r;
      r.path = root.text;
      r.status = finished->status;
      r.message = finished->message;
      r.counters = finished->counters;
      // No walk runs for this root, so its errors are added to the progress here.
      if (const std::uint64_t e = finished->counters.error_count()) progress.errors.fetch_add(e);
      result.roots.push_back(std::move(r));
      continue;
    }
    // Later ready roots still get a result each, which keeps `roots` complete and in the caller's
    // order.
    if (cancel.load()) {
      RootResult r;
      r.path = root.text;
      r.status = RootStatus::notScanned;
      result.roots.push_back(std::move(r));
      continue;
    }
    result.roots.push_back(walk_ready_root(root, std::get<ReadyRoot>(root.state), layout, filter,
                                           cancel, progress, hard_links, result.list));
  }

  // On the pool, whose threads are free again: a list of hundreds of thousands of files takes
  // one thread a good part of a wide walk's time to sort.
  qos::run_in_pool([&] { sort_scan_entries(result.list); });
  // Failed and skipped roots do not make the result partial; only the cancel flag's effects do.
  for (const RootResult& r : result.roots) {
    if (r.status == RootStatus::partial || r.status == RootStatus::notScanned)
      result.partial = true;
  }
  // Covers the whole call, with classification and sorting, so it can exceed the sum of the roots'
  // times.
  result.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return result;
}

}  // namespace vortle::scan
