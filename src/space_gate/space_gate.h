// The space gate of a processing run: files that ran out of space are held back and retried
// when the free space, less what running files may still take, covers them plus a reserve; when
// nothing fits, the smallest waiting file is forced through after a growing back-off. While no
// file has run out of space the gate only counts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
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
  // The whole size of the volume waited on; none when it could not be read. A need above it is
  // never met by waiting.
  std::optional<std::uint64_t> total;
};

struct SpaceGate {
  struct Snapshot {
    std::uint64_t required = 0;
    std::uint64_t free = 0;
    std::optional<std::uint64_t> total;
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

// Back-off before a file is forced through, by min(retryCount, 3).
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
  // Free bytes for the file's folder (`free_space`).
  virtual std::uint64_t free_bytes(std::uint64_t index) = 0;
  // The size of the volume that holds the file's folder (`volume_size`).
  virtual std::optional<std::uint64_t> volume_bytes(std::uint64_t index) = 0;
  virtual Clock::time_point now() = 0;
  // False once the run was aborted or superseded.
  virtual bool generation_ok() = 0;
  // One diagnostic line (with its line feed) for standard error.
  virtual void diagnostic(const std::string& line) = 0;
};

// Applies one finished file's message.
void record_file_result(SpaceGate& gate, GateFiles& files, const GateMessage& m);

struct Admission {
  enum class Kind { start, noneNow, nothingLeft } kind = Kind::noneNow;
  DeferredFile file;  // for start: the record the task gets, in-flight figures already raised
  SpaceWait wait;     // what SpaceWait must now hold, whatever the answer
};

// Decides which file to start next. `cursor` is the index of the next never-started file.
Admission admit_next_file(SpaceGate& gate, std::uint64_t& cursor, std::uint64_t file_count,
                          GateFiles& files);

// Free bytes for the folder that holds `path`: f_bavail * f_frsize in 64 bits, saturating; the
// largest value when the folder is unknown, not UTF-8, holds a NUL byte, or statvfs fails.
std::uint64_t free_space(std::string_view path);
std::uint64_t free_bytes_of(std::uint64_t blocks_available, std::uint64_t fragment_size);
// The size of the volume that holds the folder of `path`: f_blocks * f_frsize, saturating; none
// when the folder is unknown, not UTF-8, holds a NUL byte, or statvfs fails.
std::optional<std::uint64_t> volume_size(std::string_view path);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_double(std::uint64_t a);

}  // namespace vortle::space_gate
