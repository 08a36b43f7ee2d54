// Taking a staged clone to its end: writing the compressed form into it and proving it, and
// swapping it into the file's place with a check of what came out of the swap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brimfold/src/error.h"
#include "brimfold/src/form.h"
#include "brimfold/src/openfiles.h"
#include "brimfold/src/records.h"
#include "brimfold/src/snapshot.h"
#include "brimfold/src/staging.h"

namespace vortle::brimfold {

// An engine error; `displaced_to` is set when a swap-back failed and the user's file now sits at
// that staging path, so it must be reported (never mistaken for a change of the file).
struct EngineError {
  IoError error;
  std::optional<std::string> displaced_to;
  EngineError(IoError e) : error(std::move(e)) {}
  EngineError(IoError e, std::string where) : error(std::move(e)), displaced_to(std::move(where)) {}
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

// Clears any old form on the clone, writes the new one, empties the data fork, sets the flag and
// the times, then runs the clone-aware cost test, the read-back and the unchanged check. The
// clone is left in place whatever the answer.
IoResult<EngineOutcome> apply_compressed_form(const std::string& path, const StagedClone& staged,
                                              const SourceFile& file, BuiltForm form,
                                              std::uint64_t basis, const FileSnapshot& snapshot,
                                              const EngineOptions& options,
                                              ProgressTracker& tracker);

enum class ReadBack { Same, Different, Cancelled };
// Compares the logical bytes of two open files from their starts (positioned reads: what was read
// through the handles before does not matter). `size`, where the caller knows it, is the
// original's: it sizes the blocks.
IoResult<ReadBack> read_back(platform::File& staged, platform::File& original,
                             ProgressTracker& tracker,
                             std::optional<std::uint64_t> size = std::nullopt);

enum class Promotion {
  Promoted,  // the clone stands at the path
  Changed,   // the file changed: it was left (or put back) as it was, the clone is gone
  InUse,     // a process held the replaced file open for writing: it was put back
  Linked,    // the file has another name now (a hard link): a swap would split it in two; it
             // was left (or put back) as it was, the clone is gone
};

// Swaps the clone into the file's place, then checks the replaced file before letting it go: it
// must be unchanged and, with `writers` (the last look, taken by the caller), wanted by no writer
// (a writer that opened it just before the swap would write into a file about to be deleted).
// While the guard holds the file, a writer seen before the swap stops it, and one seen after it
// makes the engine swap back before the guard lets the writer go on. Otherwise the swap is
// undone too. `after_swap` is called right after a successful swap (the engine's step hook).
// `shown` is how messages name the file (`path` may reach it through a pinned folder's
// descriptor). `original_fd` is a descriptor of the file being replaced that the caller holds
// open: the look at the replaced file after the swap goes through it.
EngineResult<Promotion> promote_staged(const StagedClone& staged, const std::string& path,
                                       const FileSnapshot& snapshot, WriterGuard* writers,
                                       const std::function<void()>& after_swap,
                                       const std::string& shown, int original_fd);

}  // namespace vortle::brimfold
