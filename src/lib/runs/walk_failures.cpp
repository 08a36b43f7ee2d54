/*
 * Collects a walk's failures in two passes: first the roots that unprocessed_root picks, then the
 * unread entries. A failed root with unread or privacy-blocked counts of its own is left out of
 * the first pass, so it is not counted twice. Both passes share one cap on the kept items.
 */
#include "lib/runs/walk_failures.h"

#include <algorithm>

#include "brimfold/src/fsops.h"
#include "scan/roots.h"

namespace vortle::app {

namespace {

bool inside_another_root(const scan::WalkResult& walk, const std::string& message) {
  // The reason for a skip is recognized by its text: it must equal the message built from some
  // root's path.
  return std::any_of(walk.roots.begin(), walk.roots.end(), [&](const scan::RootResult& r) {
    return scan::inside_message(r.path) == message;
  });
}

// A root given but neither walked nor counted by the walk's own counters.
bool unprocessed_root(const scan::WalkResult& walk, const scan::RootResult& root) {
  const scan::ScanCounters& c = root.counters;
  switch (root.status) {
    case scan::RootStatus::failed:
      // One the walk counted as unread (or as privacy-blocked) is counted there already.
      return c.permissionDenied + c.otherErrors + c.privacyBlocked == 0;
    case scan::RootStatus::skipped:
      return !root.message || !inside_another_root(walk, *root.message);
    default:
      return false;
  }
}

}  // namespace

WalkFailures walk_failures(const scan::WalkResult& walk) {
  WalkFailures out;
  auto keep = [&](const std::string& path, const std::string& reason) {
    // The count is raised outside this helper, so a full list drops details but no number.
    if (out.items.size() < kFailuresKept)
      out.items.push_back({brimfold::lossy_utf8(path), brimfold::lossy_utf8(reason)});
  };
  for (const scan::RootResult& root : walk.roots) {
    if (!unprocessed_root(walk, root)) continue;
    ++out.count;
    keep(root.path, root.message.value_or("cannot be processed"));
  }
  const scan::UnreadItems unread = scan::unread_items(walk);
  out.count += unread.count;
  for (const scan::UnreadItem& i : unread.items) keep(i.path, i.why);
  out.read_errors = unread.messages();
  return out;
}

}  // namespace vortle::app
