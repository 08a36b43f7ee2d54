// The engine's file-level operations: compress one file in place into its transparently
// compressed form, and restore one back to an ordinary file. Both never follow a symbolic link at
// the path, never write the file in place (a verified clone is swapped in), and leave a file that
// changed meanwhile as it was.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "brimfold/src/apply.h"
#include "brimfold/src/error.h"
#include "brimfold/src/records.h"
#include "brimfold/src/snapshot.h"

namespace vortle::brimfold {

// Compresses the file at `path`. `progress` (may be null) is shared with the caller, who may set
// `cancelled` at any time and read `bytes_done` while the call runs; a finished file counts its
// full size once.
std::expected<CompressOutcome, FileOpError> compress_path(const std::string& path,
                                                          const EngineOptions& options,
                                                          FileProgress* progress);

// The same for the file `name` in the folder open at `folder_fd` (a descriptor the caller keeps
// open for the call): every step reaches the file through that descriptor, never through the
// names above it, so renaming or swapping a folder on the way changes nothing. For root working
// on a path checked once; `shown` is the path that messages name.
std::expected<CompressOutcome, FileOpError> compress_path_in(int folder_fd, const std::string& name,
                                                             const std::string& shown,
                                                             const EngineOptions& options,
                                                             FileProgress* progress);

// The engine proper behind compress_path: build the form, stage a clone, apply and prove it,
// check the file is not in use, swap it in. `folder_fd` and `shown_path` as for
// compress_path_in (-1 and null: a plain path).
EngineResult<EngineOutcome> compress_file(const std::string& path, const SourceFile& file,
                                          const FileSnapshot& snapshot,
                                          const EngineOptions& options, ProgressTracker& tracker,
                                          int folder_fd = -1,
                                          const std::string* shown_path = nullptr);

// Turns a compressed file back into an ordinary one holding the same bytes.
std::expected<RestoreOutcome, FileOpError> restore_path(const std::string& path);
// The same through a pinned folder, as compress_path_in.
std::expected<RestoreOutcome, FileOpError> restore_path_in(int folder_fd, const std::string& name,
                                                           const std::string& shown);

// `message` + ": " + the error's text; NoSpace for a full device or an exceeded quota.
FileOpError file_op_error(std::string_view message, const IoError& error);
// The user-facing text of an error: "<description> (os error N)", the message, or the payload's.
std::string io_error_text(const IoError& error);
// Whether a message that crossed a process boundary reports a full device or quota: its own
// error code, the "(os error N)" that ends it, is 28 or 69 (the platform's ENOSPC or EDQUOT).
bool is_no_space_message(std::string_view text);
// Paths that the privileged helper handles: "/" and those beginning with "/Applications",
// "/Library" or "/System" (a plain byte-prefix test).
bool is_system_path(std::string_view path);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(std::string_view path);

// For tests only: called with the path at fixed points of an operation, so that a test can change
// the file there. Pass an empty function to clear.
enum class EngineStep {
  BeforeOpen,              // compress: classified, not yet opened
  BeforeStage,             // compress: the form is built, nothing staged yet
  BeforeOpenCheck,         // compress: the clone is proved; the last look for writers is next
  BeforePromote,           // compress: no writer was seen (the file is held where it can be);
                           // the clone is about to be swapped in
  AfterSwap,               // compress: the clone stands at the path, the replaced file at the
                           // staging name; the look at the replaced file is next
  RestoreBeforeOpenCheck,  // restore: the plain clone is filled; the look for writers is next
  RestoreBeforePromote,    // restore: no writer was seen; the clone is about to be swapped in
  RestoreAfterSwap,        // restore: as AfterSwap
};
void set_step_hook_for_testing(std::function<void(EngineStep, const std::string& path)> hook);

// For the engine benchmark only: turns the proof of a restored copy before its swap off (false)
// and on again, so that its cost can be measured in one run.
void set_restore_proof_for_benchmarking(bool on);

}  // namespace vortle::brimfold
