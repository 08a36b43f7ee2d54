// The walker's one entry point: resolves the caller's roots (home folder, type, a link to a
// folder, canonical path, data-volume form, read-only volume), drops roots that lie inside other
// roots, walks the rest one after another and answers one result per root with the sorted list
// of accepted files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scan/counters.h"
#include "scan/dir_walk.h"
#include "scan/firmlinks.h"
#include "scan/scan_list.h"
#include "scan/walk_error.h"

namespace vortle::scan {

// The names are the JSON values.
enum class RootStatus : std::uint8_t {
  complete = 0,    // walked to the end
  partial = 1,     // stopped early by the cancel flag
  notScanned = 2,  // the cancel flag was set when its turn came
  failed = 3,      // could not be examined
  skipped = 4,  // not a file or folder, a link to a non-folder, read-only, or inside another root
};

const char* root_status_name(RootStatus s);

struct RootResult {
  std::string path;                        // exactly as the caller gave it
  std::optional<std::string> scannedPath;  // what was walked (UTF-8), when it differs from path
  RootStatus status = RootStatus::complete;
  std::optional<std::string> message;  // why failed or skipped
  ScanCounters counters;
  std::vector<WalkErrorItem> errors;  // at most 20
  std::uint64_t elapsedMs = 0;
};

struct WalkResult {
  std::vector<RootResult> roots;  // in the caller's order
  ScanList list;                  // every accepted file of every root, sorted
  std::chrono::nanoseconds elapsed{0};
  bool partial = false;  // some root partial or notScanned
};

// An independent copy, for a result that outlives the walk's own records.
inline std::vector<RootResult> clone_root_results(const std::vector<RootResult>& roots) {
  return roots;
}

// What a root that is still relative after the home-folder expansion means.
enum class RelativeRoots : std::uint8_t {
  // A command line's own arguments: taken from the working folder, as every tool does.
  fromWorkingFolder,
  // The window's roots: the window's working folder is not the user's, and an item dropped
  // without a path arrives as a bare name. Such a root fails on its own.
  refused,
};

// Blocks until the walk is over; never fails as a whole (every problem is in a RootResult).
// `cancel` is read before every root and throughout the folder walk; `progress` may be read by
// another thread meanwhile, and its hook is called for every listed file.
WalkResult walk_paths(const std::vector<std::string>& roots, const WalkFilter& filter,
                      const std::atomic<bool>& cancel, WalkProgress& progress,
                      RelativeRoots relative = RelativeRoots::fromWorkingFolder);

// ---- The steps of walk_paths, open for the tests. ----

// Fixed messages of roots that are not walked.
inline constexpr const char* kLinkMessage = "A symbolic link, which the scan doesn't follow.";
inline constexpr const char* kNotFileMessage = "Not a file or folder.";
inline constexpr const char* kReadOnlyMessage =
    "On a read-only volume, so nothing here can be compressed.";
std::string inside_message(const std::string& outer_root_text);
// A system call would see such a path only up to the NUL: another file than the one named.
inline constexpr const char* kNulPathMessage =
    "Refusing a path with a NUL character in it: give the full path of each item.";
std::string relative_path_message(const std::string& root_text);

// The volume layout, read once per call and shared by all roots.
struct VolumeLayout {
  std::vector<std::string> mount_points;
  std::optional<Firmlinks> firmlinks;  // only when the data-volume base is mounted
  PathSet excluded_mounts;             // never entered: every mount point but "/"
};
VolumeLayout read_volume_layout();
PathSet excluded_mount_set(const std::vector<std::string>& mount_points,
                           const std::optional<Firmlinks>& firmlinks);

struct FinishedRoot {
  RootStatus status = RootStatus::failed;
  std::string message;
  ScanCounters counters;
};

struct ReadyRoot {
  std::string walk_path;
  std::string compare_path;  // the same place in data-volume form, for the nesting test
  bool on_data_volume = false;
};

struct PreparedRoot {
  std::string text;  // as the caller gave it
  std::variant<ReadyRoot, FinishedRoot> state;
  bool ready() const { return std::holds_alternative<ReadyRoot>(state); }
};

// Status failed with the error's message and one error counter (none for not found).
FinishedRoot failed_root_result(int err);

PreparedRoot classify_root(const std::string& text, const VolumeLayout& layout,
                           RelativeRoots relative = RelativeRoots::fromWorkingFolder);

// Finishes (skipped) every ready root that lies inside another root still ready, in the caller's
// order; of two equal roots the later one is inside. A mount point between them keeps them apart.
void apply_nesting(std::vector<PreparedRoot>& roots, const PathSet& excluded_mounts);

}  // namespace vortle::scan
