// One processing run: the shared records its per-file tasks, its progress events and
// abort_process see, the per-file pipeline and its counting, and the run itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimfold/src/records.h"
#include "lib/helper/helper_client.h"
#include "lib/runs/job_state.h"
#include "lib/runs/process_kind.h"
#include "lib/runs/process_options.h"
#include "lib/shell/shell.h"
#include "space_gate/space_gate.h"

namespace vortle::app {

// What a run takes from its surroundings; tests swap in a fake clock and fake free space.
struct RunEnvironment {
  std::function<space_gate::Clock::time_point()> now = [] { return space_gate::Clock::now(); };
  std::function<std::expected<space_gate::VolumeSpace, std::string>(const std::string& path)>
      volume_space = [](const std::string& p) { return space_gate::volume_space(p); };
  std::function<void(const std::string& line)> diagnostic;  // standard error when empty
  // Permits; 0: one per online processor (4 when that cannot be read).
  unsigned permits = 0;
};

// Shared by the run, AppState's process_run slot, every file task and the progress events. The
// ProcessJob part (the FileProgress, the cancel flag) is what abort_process sets.
struct RunContext : ProcessJob {
  brimfold::EngineOptions engine;
  std::string mode;
  ProcessOptions options;
  std::atomic<std::uint64_t> bytes_passed{0};
  std::shared_ptr<lib::HelperPool> helper;
  std::mutex wait_mutex;
  space_gate::SpaceWait wait;
  bool administrator = false;
  RunEnvironment env;

  void add_passed(std::uint64_t bytes) { bytes_passed.fetch_add(bytes); }
  // Takes `bytes` back out, stopping at 0.
  void take_back_passed(std::uint64_t bytes);
  // The same for the bytes the engine counted in `progress`.
  void take_back_progress(std::uint64_t bytes);
};

template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

// One file or root the run failed on, as the interface names it.
struct FailedItem {
  std::string path;    // display form
  std::string reason;  // why, in the words of whatever failed
  friend bool operator==(const FailedItem&, const FailedItem&) = default;
};

// The failures a payload names, the first ones in the order they came; failedCount counts all.
inline constexpr std::size_t kFailuresKept = 20;

struct RunCounters {
  double totalMB = 0;
  Locked<double> processedMB;
  Locked<double> savingsMB;
  Locked<std::uint64_t> compressedCount;
  Locked<std::uint64_t> skippedCount;
  Locked<double> skippedMB;
  // The skipped files by why they were left as they are; sums to skippedCount.
  Locked<std::map<std::string, std::uint64_t, std::less<>>> skippedReasons;
  Locked<std::uint64_t> failedCount;
  Locked<std::vector<FailedItem>> failures;  // at most kFailuresKept
  Locked<std::uint64_t> alreadyCompressedCount;
  std::uint64_t totalFiles = 0;
  Locked<std::uint64_t> originalBytes;
  Locked<std::uint64_t> compressedBytes;

  // Keeps the failure when fewer than kFailuresKept are kept; counts nothing.
  void keep_failure(FailedItem item);
};

// The result of one file.
struct FileOutcome {
  bool ok = true;
  // success
  double savedMB = 0;
  std::uint64_t originalBytes = 0;
  std::uint64_t compressedBytes = 0;
  bool processed = false;
  bool alreadyCompressed = false;
  bool cancelled = false;
  // Why a file that was not processed was left as it is ("notPermitted", "inUse", ...).
  std::string_view skipReason;
  // failure
  brimfold::FileOpError error;
  // What the engine counted for this file in the run's FileProgress (an in-process compress).
  std::uint64_t progressBytes = 0;

  static FileOutcome failure(brimfold::FileOpError::Kind kind, std::string message) {
    FileOutcome o;
    o.ok = false;
    o.error = {kind, std::move(message)};
    return o;
  }
};

inline constexpr const char* kHelperUnavailable = "Daemon client disconnected or not available";

// ---- Per-file pipeline ----

// Where the file goes and what comes back, turned into its outcome. Never fails otherwise. The
// file's savings delta is only queued (queue_savings): the caller stores it
// (store_pending_savings), as the run does from its ticker and at its end.
FileOutcome process_one_file(const std::string& path, std::uint64_t listed_size, RunContext& ctx,
                             Shell& shell);

// Savings (queued) and verification log of a compress outcome, and the outcome it counts as.
FileOutcome apply_compress_outcome(Shell& shell, const std::string& path, std::uint8_t level,
                                   const brimfold::CompressOutcome& outcome);

// The helper request of one file: a fresh version-4 UUID, the display path, the mode as given,
// the options {"algorithm":"default", level, recompress}.
std::expected<lib::Json, std::string> build_helper_request(const std::string& display_path,
                                                           const std::string& mode,
                                                           const ProcessOptions& options);

// Free bytes a file is expected to need, from its status (the listed size when unreadable).
std::uint64_t space_needed(const RunContext& ctx, const std::string& path,
                           std::uint64_t listed_size);

// ---- Counting ----

// How one outcome counts; answers whether the file ran out of space (to be deferred).
bool is_lack_of_space(const FileOutcome& outcome, const RunContext& ctx, const std::string& path,
                      std::uint64_t listed_size);
// Adds the outcome of the file at `path` to the counters (nothing for a lack of space or a
// cancelled file; a failure is kept with its reason); a deferred file takes back what it
// counted: its size out of the bytes passed over when it is counted by size, its engine bytes out
// of the run's FileProgress otherwise.
void count_file_outcome(const FileOutcome& outcome, bool lack_of_space, bool counted_by_size,
                        std::uint64_t listed_size, const std::string& path, RunContext& ctx,
                        RunCounters& counters);

// ---- Progress ----

struct ProgressState {
  Shell& shell;
  std::shared_ptr<RunContext> ctx;
  std::shared_ptr<RunCounters> counters;
  std::uint64_t privacyBlockedCount = 0;
  std::uint64_t bytesTotal = 0;
  bool sudoFailed = false;
  bool skippedSystemFiles = false;
  // What the walk could not read, each counted as failed; the payloads carry the texts as
  // "readErrors" when there are any.
  std::vector<std::string> readErrors;
};

inline constexpr const char* kProgressEvent = "progress-update";

// The payloads, keys in byte order.
Json scanning_payload();
Json sudo_failed_payload();
Json build_progress_payload(const ProgressState& state, const std::string& phase,
                            std::optional<std::uint64_t> bytes_done_override);
void emit_progress(Shell& shell, const Json& payload);

// What a waiting run tells the user, the payload's "spaceWaitText": the file's own need, the free
// space the run waits for and what it does meanwhile; "waiting won't help" only for a file whose
// own need is above the whole volume.
std::string space_wait_text(const space_gate::SpaceWait& wait);

// What a command-line run says about waiting for space, the text the window shows: fed every
// progress payload in order, it gives a line when a wait for space begins and when the space it
// waits for changes, nothing otherwise.
class SpaceWaitNotice {
 public:
  std::optional<std::string> line_for(const Json& payload);

 private:
  std::optional<std::uint64_t> needed_;  // while waiting
};

// Bytes as the interface shows them: "0 B", "950 B", "12 KB", "3.4 MB", "1.25 GB".
std::string bytes_text(std::uint64_t bytes);

// ---- The run ----

struct ProcessSummary {
  std::uint64_t originalSize = 0;
  std::uint64_t compressedSize = 0;
  Json to_json() const;  // keys in byte order
};

// Stops the run in hand as abort_process does: it starts no further file, and the files in
// flight give up (their staged clones removed) or finish. Returns at once.
void abort_current_run(AppState& state);
// Waits until no run is in hand, that is until a stopped run has wound its files down, or until
// `timeout` passed; true when no run is in hand. For an owner that must not end the process
// under a run (a closed window, a stop signal).
bool wait_for_no_run(AppState& state, std::chrono::milliseconds timeout);

std::expected<ProcessSummary, std::string> run_process(Shell& shell,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& mode,
                                                       const ProcessOptions& options,
                                                       AppState& state, RunEnvironment env = {});

}  // namespace vortle::app
