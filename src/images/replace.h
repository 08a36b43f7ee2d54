// Replacing a user's file with a tool's result: eligibility, a snapshot of the original, sibling
// temporary files that remove themselves, and the final step that gives the new file the
// original's group, attributes, times and mode and renames it into place only while the
// original is unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "images/paths.h"
#include "platform/stat.h"

namespace vortle::images {

// Why an image branch left a file alone.
enum class ImageSkipReason : std::uint8_t {
  NotRegularFile = 0,
  HardLinked = 1,
  OtherOwner = 2,
  GroupNotSet = 3,
  Dataless = 7,
  TooRecent = 10,  // modification time invalid, in the future or younger than the minimum age
  DestinationExists = 11,
  TrailingData = 12,
  IncompleteJpeg = 13,
  NotTranscodable = 14,
  InLibraryOrPackage = 15,
  PngSource = 16,
  RoundTripMismatch = 19,
  OriginalChanged = 21,
  OpenForWriting = 22,        // another process holds the original open for writing
  UnsupportedExtension = 23,  // conversion: the name's extension is not jpg or jpeg
};

// The reason in words, for reports.
std::string_view image_skip_reason_text(ImageSkipReason r);

// check_image_eligible's answer when no reason applies.
inline constexpr std::uint8_t kImageEligible = 255;

// st_flags bit of a file whose data is not on the device.
inline constexpr std::uint32_t SF_DATALESS = 0x40000000;

// The answer of an image branch.
struct ImageOutcome {
  enum class Kind { Converted, Declined, Skipped, Failure };
  Kind kind = Kind::Declined;
  std::uint64_t size_before = 0;  // Converted: st_size of the original
  std::uint64_t size_after = 0;   // Converted: st_size of the file that took its place
  ImageSkipReason reason = ImageSkipReason::NotRegularFile;  // Skipped
  std::string message;                                       // Failure
  // Of any kind: something that went wrong beside the outcome and that the user should hear
  // of, such as a mark that could not be taken off the finished photo. Empty: none.
  std::string warning;

  static ImageOutcome converted(std::uint64_t before, std::uint64_t after) {
    return {Kind::Converted, before, after, {}, {}, {}};
  }
  static ImageOutcome declined() { return {}; }
  static ImageOutcome skipped(ImageSkipReason r) { return {Kind::Skipped, 0, 0, r, {}, {}}; }
  static ImageOutcome failure(std::string m) { return {Kind::Failure, 0, 0, {}, std::move(m), {}}; }
};

// {"outcome": "converted"|"declined"|"skipped"|"failure", ...} as compact JSON; a skip carries
// its reason's number and text, and a warning comes as "warning".
std::string image_outcome_json(const ImageOutcome& o);

struct FileSnapshot {
  std::string identity;              // st_dev (signed) "-" st_ino
  std::optional<timespec> modified;  // none: not representable
  std::uint64_t size = 0;
  std::int64_t status_changed_sec = 0;
  std::int64_t status_changed_nsec = 0;
};

bool snapshots_equal(const FileSnapshot& a, const FileSnapshot& b);

// A file at `path` that is removed when dropped unless it has been kept.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept
      : path_(std::move(o.path_)), kept_(o.kept_), lock_fd_(std::exchange(o.lock_fd_, -1)) {
    o.kept_ = true;
  }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove_now(); }

  const std::string& path() const { return path_; }
  bool kept() const { return kept_; }
  void keep() { kept_ = true; }
  // Removes the file now (ignoring failure) unless kept, and lets its lock go.
  void remove_now();
  // Creates the file, empty, private and exclusively (a name taken is an error), marks it as
  // one of our temporaries (mark_temporary; a volume without attributes leaves it unmarked),
  // and holds an exclusive flock on it while this lives, so that no sweep of leftover
  // temporaries takes it from a live branch. The tools write into the file as it is.
  std::expected<void, OsError> claim();

 private:
  std::string path_;
  bool kept_ = false;
  int lock_fd_ = -1;
};

// 255 or the ImageSkipReason that applies, tested in order: type, dataless, links, owner, age.
std::uint8_t check_image_eligible(const platform::Stat& st, std::uint64_t min_age_secs,
                                  std::uint32_t min_age_nanos);
// The same against a given time of day (for tests).
std::uint8_t check_image_eligible_at(const platform::Stat& st, std::uint64_t min_age_secs,
                                     std::uint32_t min_age_nanos, const timespec& now, uid_t euid);

FileSnapshot snapshot_file(const platform::Stat& st);

// A fresh ".vl-<hex>.<ext>" name beside `path`; creates nothing.
TempFile sibling_temp_path(const std::string& path, std::string_view ext);
// The same name, claimed (TempFile::claim).
std::expected<TempFile, OsError> claimed_sibling(const std::string& path, std::string_view ext);

// The attribute a replacement under a new name puts on the new file until the original is
// removed: the original's identity, size and modification time. A run that finds both names
// (the process died between the rename and the removal) knows by it which file is its own work.
// It is never copied from one file to another.
inline constexpr const char* kReplacementMark = "com.vortle.replaced";
// The mark's value for an original of that status.
std::string replacement_mark_of(const platform::Stat& original);
// The replacement mark on the file at `path` (a final link is not followed), or none.
std::optional<std::string> replacement_mark_on(const std::string& path);
// Takes the replacement mark off the finished file at `path`, trying again when a removal
// fails. Answers the warning to report when it stays (empty when it is gone): a later run
// removes it (forget_unmatched_mark).
std::string drop_replacement_mark(const std::string& path);
// A replacement mark that a failed or cut-short removal left on the file at `path` is taken off,
// unless the file at `second` (the other name of the photo, if any) is the one it names: then
// the pair is a half-done replacement, which the run finishes by the mark. Answers whether the
// mark was taken off (the file's change time moved) and, in `warning`, what to report when it
// could not be.
bool forget_unmatched_mark(const std::string& path, const std::optional<std::string>& second,
                           std::string& warning);
// For tests: called before each removal of a replacement mark; an answer other than 0 fails
// that attempt with the answer as its error. Empty (the default): every removal is made.
void set_mark_removal_hook_for_testing(std::function<int(const std::string& path)> hook);

// A destination name that was free when it was reserved. Nothing is created under it before
// finalize_replacement moves the new file in, without replacing anything that appeared there
// meanwhile; so a run that dies midway never leaves an empty file that blocks the name.
struct Reservation {
  std::string path;
};

// None when a file of that name exists.
std::expected<std::optional<Reservation>, OsError> reserve_destination(const std::string& path);

// The file a tool reads for `path`. A transparently compressed file's stored bytes are its
// compressed form, which no tool understands (on the system the kernel hands every reader the
// decoded bytes), so such a file is given as a decoded copy, made at `copy` through the
// platform's reader and removed with the ToolInput. Any other file is given as it is.
struct ToolInput {
  std::string path;
  TempFile copy;
};
std::expected<ToolInput, OsError> tool_input(const std::string& path, const platform::Stat& st,
                                             TempFile copy);

struct FinalizeResult {
  bool skipped = false;
  std::uint64_t new_size = 0;  // when not skipped
  ImageSkipReason reason = ImageSkipReason::OriginalChanged;
  std::string warning;  // when not skipped: see ImageOutcome::warning
};

// Gives `temp` the original's group, attributes, times, mode and access ACL, checks that the
// original is neither open for writing (skipped 22) nor changed (skipped 21), and renames it to
// `destination`. With a reservation the rename replaces nothing (a name taken meanwhile: skipped
// 11) and the original is then removed.
// The new file, with all its attributes, is flushed to stable storage before the rename, and the
// folder after it, before the replaced file's name is removed. A folder flush that fails there is
// an error: the original stays (under a reservation both names do, and the new file's mark lets
// the next run finish; after a swap the original is kept at a name that says what it is).
std::expected<FinalizeResult, OsError> finalize_replacement(
    const std::string& original, const platform::Stat& status, const FileSnapshot& snapshot,
    TempFile temp, const std::string& destination, std::optional<Reservation> reservation);
// The file at `path` on stable storage, then its folder's entries.
std::expected<void, OsError> flush_file_and_folder(const std::string& path);

// For tests: called in finalize_replacement just after the new file was swapped with the
// original, with the temporary's name (which holds the original now) and the destination.
// Empty (the default): nothing.
void set_after_swap_hook_for_testing(
    std::function<void(const std::string& temp, const std::string& destination)> hook);

}  // namespace vortle::images
