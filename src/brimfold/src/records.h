// Records shared by the engine and everyone who calls it: the encoder choice, the options of one
// compression request with the level presets, progress, the open source file, and the results.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "platform/stat.h"

namespace vortle::brimfold {

// Tag numbers are fixed: the on-disk tables and the raw-chunk marker table are indexed by them.
enum class AlgorithmTag : std::uint8_t {
  Zlib = 0,
  Lzfse = 1,
  Lzvn = 2,
  Lzbitmap = 3,
  VemraLzfse = 4,
  Lz4 = 5,
  VemraLzvn = 6,
  VemraLzbitmap = 7,
  VemraLz4 = 8,
  Stored = 9,
};

inline constexpr int kAlgorithmTagCount = 10;

// One encoder choice. `param` is the zlib level (0..255) for Zlib, the signed level for the four
// in-house encoders, and always 0 for the variants without a parameter, so that the defaulted
// comparison compares tag and parameter.
struct Algorithm {
  AlgorithmTag tag = AlgorithmTag::Stored;
  std::int32_t param = 0;

  static constexpr Algorithm zlib(std::uint8_t level) { return {AlgorithmTag::Zlib, level}; }
  static constexpr Algorithm lzfse() { return {AlgorithmTag::Lzfse, 0}; }
  static constexpr Algorithm lzvn() { return {AlgorithmTag::Lzvn, 0}; }
  static constexpr Algorithm lzbitmap() { return {AlgorithmTag::Lzbitmap, 0}; }
  static constexpr Algorithm vemra_lzfse(std::int32_t l) { return {AlgorithmTag::VemraLzfse, l}; }
  static constexpr Algorithm lz4() { return {AlgorithmTag::Lz4, 0}; }
  static constexpr Algorithm vemra_lzvn(std::int32_t l) { return {AlgorithmTag::VemraLzvn, l}; }
  static constexpr Algorithm vemra_lzbitmap(std::int32_t l) {
    return {AlgorithmTag::VemraLzbitmap, l};
  }
  static constexpr Algorithm vemra_lz4(std::int32_t l) { return {AlgorithmTag::VemraLz4, l}; }
  static constexpr Algorithm stored() { return {AlgorithmTag::Stored, 0}; }

  constexpr std::uint8_t tag_byte() const { return static_cast<std::uint8_t>(tag); }
  // Zlib and the in-house encoders carry a parameter.
  constexpr bool has_param() const {
    return tag == AlgorithmTag::Zlib || tag == AlgorithmTag::VemraLzfse ||
           tag == AlgorithmTag::VemraLzvn || tag == AlgorithmTag::VemraLzbitmap ||
           tag == AlgorithmTag::VemraLz4;
  }

  friend constexpr bool operator==(const Algorithm&, const Algorithm&) = default;
};

// The variant name as written in code ("VemraLzbitmap").
std::string_view algorithm_name(AlgorithmTag tag);
// Text form used in messages and in the verification log: "Zlib(9)", "VemraLzbitmap(-2)",
// "Lzfse", "Stored".
std::string to_string(Algorithm a);
// Reads the text form back; nothing for an unknown name, a missing or unexpected parameter, or a
// zlib level above 255.
std::optional<Algorithm> parse_algorithm(std::string_view text);

// Duration as the options carry it.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// Options of one compression request. Member defaults are those of `level_options`, except that
// the candidate list is empty and `level` absent until a preset fills them.
struct EngineOptions {
  // Absent: the file's preferred I/O block size is the minimum.
  std::optional<std::uint64_t> min_size;
  // Tried in this order; order breaks ties.
  std::vector<Algorithm> candidates;
  // Travels with the options for the callers; the engine does not read it.
  std::optional<std::uint8_t> level;
  // Compared ASCII case-insensitively.
  std::vector<std::string> excluded_extensions;
  // Absent: no age test.
  std::optional<Duration> min_age = Duration{900, 0};
  // The output budget is `ratio` times the space the file's data takes now.
  double ratio = 1.0;
  // Bytes at the start of the file whose chunks count as probe chunks.
  std::uint64_t probe_span = 0x500000;
  std::uint64_t max_size = 0x100000000ULL;
  bool verify = true;
  bool check_open_files = true;
  bool clone_aware = true;
  // 0 never touch a compressed file; 1 recompress unless its type is of a candidate's family;
  // 2 always recompress.
  std::uint8_t recompress_policy = 1;

  friend bool operator==(const EngineOptions&, const EngineOptions&) = default;
};

inline constexpr std::uint8_t kMaxLevel = 10;

// The preset of a level 0..10, in order; empty for any other level.
std::vector<Algorithm> preset_candidates(std::uint8_t level);
// `options` with the candidates and level of the preset; nothing for a level above 10.
std::optional<EngineOptions> level_candidates(EngineOptions options, std::uint8_t level);
// The default options for min(level, 10); policy 2 with `recompress`, else 1.
EngineOptions level_options(std::uint8_t level, bool recompress);

// Shared between the caller of a compression and the engine, which updates it from several pool
// threads at once.
struct FileProgress {
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<bool> cancelled{false};
  // A record of one file among several: what it counts reaches `shared` too, and a cancel of
  // `shared` stops it, so the caller can tell one file's bytes apart from the others'.
  FileProgress* shared = nullptr;
};

// The engine's view of progress during one file operation.
struct ProgressTracker {
  FileProgress* progress = nullptr;  // the caller's record, or absent
  std::atomic<std::uint64_t> reported{0};

  explicit ProgressTracker(FileProgress* p = nullptr) : progress(p) {}
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Adds to `reported` and `bytes_done`, only when a progress record is present.
  void add(std::uint64_t bytes) {
    if (progress == nullptr) return;
    reported.fetch_add(bytes, std::memory_order_relaxed);
    progress->bytes_done.fetch_add(bytes, std::memory_order_relaxed);
    if (progress->shared != nullptr)
      progress->shared->bytes_done.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Tops the additions up to `target` (never takes back).
  void top_up(std::uint64_t target) {
    if (progress == nullptr) return;
    const std::uint64_t done = reported.load(std::memory_order_relaxed);
    if (target > done) add(target - done);
  }
  bool cancelled() const {
    if (progress == nullptr) return false;
    return progress->cancelled.load(std::memory_order_relaxed) ||
           (progress->shared != nullptr &&
            progress->shared->cancelled.load(std::memory_order_relaxed));
  }
};

// The file being compressed, opened read-only without following a link: its status (fstat of
// the open handle) and the handle. A compressed file's handle reads its original bytes. Positioned
// reads do not change what the record describes, so they are allowed through a const record.
struct SourceFile {
  platform::Stat status;
  mutable platform::File file;
  // The extent flags (ATTR_CMNEXT_EXT_FLAGS) as eligibility read them, kept for the look at
  // shared blocks after the encoding.
  mutable std::optional<std::optional<std::uint64_t>> ext_flags = std::nullopt;

  std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }
};

// Why the engine leaves a file alone.
enum class SkipReason : std::uint8_t {
  Symlink = 0,
  AlreadyCompressed = 1,
  HardLinked = 2,
  Sparse = 3,
  ExcludedExtension = 4,
  TooSmall = 5,
  TooLarge = 6,
  HasResourceFork = 7,
  SetIdBits = 8,
  TooRecent = 9,
  Changed = 10,
  GroupNotPreserved = 11,
  InUse = 12,
  SharedBlocks = 13,
};

// The code the eligibility check answers for an eligible file.
inline constexpr std::uint8_t kEligible = 255;

std::string_view skip_reason_name(SkipReason r);

// Why a file was left as it was; the numbers and texts reach the interface and the helper.
enum class UnchangedReason : std::uint8_t {
  AlreadyCompressed = 0,
  NotWorthwhile = 1,
  Skipped = 2,
  CantPreserveGroup = 3,
  CantPreserveOwner = 4,
  InUse = 5,
  NotPermitted = 6,
};

// "alreadyCompressed", "notWorthwhile", ...
std::string_view to_text(UnchangedReason r);
std::optional<UnchangedReason> parse_unchanged_reason(std::string_view text);
// AlreadyCompressed -> alreadyCompressed, GroupNotPreserved -> cantPreserveGroup,
// InUse -> inUse, every other skip -> skipped.
UnchangedReason unchanged_reason_for(SkipReason r);

// Result of compressing one file inside the engine; an I/O error travels beside it instead.
struct EngineOutcome {
  struct Done {
    Algorithm algo;
    std::uint64_t logical_size = 0;  // the source file's size
    std::uint64_t stored_size = 0;   // decmpfs attribute value + resource fork written
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Skipped {
    SkipReason reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  struct NotWorthwhile {
    std::uint64_t file_size = 0;
    friend bool operator==(const NotWorthwhile&, const NotWorthwhile&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Done, Skipped, NotWorthwhile, Cancelled> value;

  EngineOutcome(Done d) : value(d) {}
  EngineOutcome(Skipped s) : value(s) {}
  EngineOutcome(NotWorthwhile n) : value(n) {}
  EngineOutcome(Cancelled c) : value(c) {}

  // The first byte: the algorithm's tag for Done (0..9), 10 Skipped, 11 NotWorthwhile,
  // 12 Cancelled.
  std::uint8_t code() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const EngineOutcome&, const EngineOutcome&) = default;
};

// Result of compressing one file. Sizes are in bytes; allocated sizes count 512-byte blocks.
struct CompressOutcome {
  struct Compressed {
    std::uint64_t logical_size = 0;
    std::uint64_t original_size = 0;
    std::uint64_t compressed_size = 0;
    friend bool operator==(const Compressed&, const Compressed&) = default;
  };
  // The file is as it was: its allocated size after equals `original_size`.
  struct Unchanged {
    std::uint64_t logical_size = 0;
    std::uint64_t original_size = 0;
    UnchangedReason reason = UnchangedReason::Skipped;
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  struct VerifyFailed {
    std::string algo;  // text form of the algorithm
    std::uint64_t logical_size = 0;
    friend bool operator==(const VerifyFailed&, const VerifyFailed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Compressed, Unchanged, VerifyFailed, Cancelled> value;

  CompressOutcome(Compressed c) : value(c) {}
  CompressOutcome(Unchanged u) : value(u) {}
  CompressOutcome(VerifyFailed v) : value(std::move(v)) {}
  CompressOutcome(Cancelled c) : value(c) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const CompressOutcome&, const CompressOutcome&) = default;
};

// Result of restoring one file: allocated bytes before and after, in 512-byte blocks.
struct RestoreOutcome {
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// Error of a file-level operation.
struct FileOpError {
  enum class Kind : std::uint8_t { NoSpace = 0, Other = 1 };
  Kind kind = Kind::Other;
  std::string message;  // user-facing text
  friend bool operator==(const FileOpError&, const FileOpError&) = default;
};

// Typed payloads of the engine's I/O errors; callers test for the type, never for the text.
struct VerifyMismatch {
  Algorithm algo;
  std::string message() const;  // "paranoid verification failed: ..."
  std::string debug() const;    // "VerifyMismatch { algo: Zlib(9) }"
  friend bool operator==(const VerifyMismatch&, const VerifyMismatch&) = default;
};
struct ResourceForkTooLarge {
  std::string message() const;
  std::string debug() const { return "ResourceForkTooLarge"; }
  friend bool operator==(const ResourceForkTooLarge&, const ResourceForkTooLarge&) = default;
};
struct GroupNotRestorable {
  std::string message() const;
  std::string debug() const { return "GroupNotRestorable"; }
  friend bool operator==(const GroupNotRestorable&, const GroupNotRestorable&) = default;
};

}  // namespace vortle::brimfold
