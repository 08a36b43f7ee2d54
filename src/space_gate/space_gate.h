// The space gate of a processing run: files that ran out of space are held back and retried
// when the free space, less what running files may still take, covers them plus a reserve; when
// nothing fits, the smallest waiting file is forced through after a growing back-off. While no
// file has run out of space the gate only counts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vortle::space_gate {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kReserveBytes = 268435456;  // 256 MiB left beyond a file's need
inline constexpr std::chrono::seconds kWaitingAfter{15};   // shown as waiting from then on

// One file as the gate sees it. Ordered by need, then list position, then the flags.
struct DeferredFile {
  std::uint64_t needed = 0;
  std::uint64_t index = 0;
  bool fitted = false;        // started through the blocked gate because it fitted
  bool whileBlocked = false;  // started through the blocked gate (fitted or forced)
  bool fitFailed = false;     // ran out of space although it fitted; the fit test passes it by
  friend auto operator<=>(const DeferredFile&, const DeferredFile&) = default;
};

// What a per-file task reports when its file is over.
struct GateMessage {
  DeferredFile file;                // exactly as the run gave it to the task
  bool outOfSpace = false;          // to be deferred; it was not counted
  bool finishedCompressed = false;  // processed, not already compressed, not cancelled
};

// What the progress events show of the gate.
struct SpaceWait {
  bool waiting = false;
  std::uint64_t required = 0;  // the chosen file's need plus the reserve
  std::uint64_t free = 0;
  // The whole size of the volume waited on; none before the gate measured it. A file's own need
  // above it is never met by waiting; a need plus the reserve above it is met only by a forced
  // try (the back-off), which succeeds once the file's own need is free.
  std::optional<std::uint64_t> total;
  std::uint64_t need = 0;  // the chosen file's own need
};

// What one statvfs tells of the volume that holds a file's folder.
struct VolumeSpace {
  std::uint64_t free = 0;   // f_bavail * f_frsize
  std::uint64_t total = 0;  // f_blocks * f_frsize
};

struct SpaceGate {
  struct Snapshot {
    std::uint64_t need = 0;
    std::uint64_t required = 0;
    std::uint64_t free = 0;
    std::uint64_t total = 0;
  };
  bool active = false;
  std::uint64_t minDeferredNeeded = 0;
  std::optional<Snapshot> snapshot;
  std::optional<Clock::time_point> retryDeadline;
  std::optional<Clock::time_point> waitStart;
  std::optional<DeferredFile> candidate;
  std::uint64_t reserve = kReserveBytes;
  std::uint64_t inFlightBytes = 0;
  std::uint64_t inFlightCount = 0;
  std::set<DeferredFile> deferred;
  std::uint64_t retryCount = 0;
};

// Back-off before a file is forced through, by min(retryCount, 3): never above a minute, which
// is what a run tells the user it waits at most between tries.
Clock::duration backoff(std::uint64_t retry_count);

// What the gate needs to know about the run's files and surroundings. The run answers from its
// file list and the file system; tests answer with a fake clock and fake free space.
class GateFiles {
 public:
  virtual ~GateFiles() = default;
  virtual std::string path(std::uint64_t index) = 0;
  // The need measured from the file's status (`space_needed`).
  virtual std::uint64_t measured_need(std::uint64_t index) = 0;
  // The need estimated from the listed size alone, for a start through the open gate.
  virtual std::uint64_t estimated_need(std::uint64_t index) = 0;
  // The free space and size of the volume that holds the file's folder (`volume_space`), or
  // why they cannot be read.
  virtual std::expected<VolumeSpace, std::string> space(std::uint64_t index) = 0;
  virtual Clock::time_point now() = 0;
  // False once the run was aborted or superseded.
  virtual bool generation_ok() = 0;
  // One diagnostic line (with its line feed) for standard error.
  virtual void diagnostic(const std::string& line) = 0;
};

// Applies one finished file's message.
void record_file_result(SpaceGate& gate, GateFiles& files, const GateMessage& m);

struct Admission {
  // unmeasured: the blocked gate chose `file` but could not read the free space for it. It is
  // taken out of the gate and never started; the run counts it as failed with `reason`.
  enum class Kind { start, noneNow, nothingLeft, unmeasured } kind = Kind::noneNow;
  DeferredFile file;   // for start: the record the task gets, in-flight figures already raised
  SpaceWait wait;      // what SpaceWait must now hold, whatever the answer
  std::string reason;  // for unmeasured
};

// Decides which file to start next. `cursor` is the index of the next never-started file.
Admission admit_next_file(SpaceGate& gate, std::uint64_t& cursor, std::uint64_t file_count,
                          GateFiles& files);

// The free bytes and the size of the volume that holds the folder of `path`, from one statvfs,
// each a 64-bit product that saturates. What cannot be read is an error with the reason, never
// a guess: a path with no folder or with a NUL byte, or a statvfs that fails.
std::expected<VolumeSpace, std::string> volume_space(std::string_view path);
std::uint64_t free_bytes_of(std::uint64_t blocks_available, std::uint64_t fragment_size);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_double(std::uint64_t a);

}  // namespace vortle::space_gate
