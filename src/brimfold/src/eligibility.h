// Whether a file may be compressed at all, and the facts about its storage that the budget and
// the clone-aware test need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimfold/src/error.h"
#include "brimfold/src/records.h"
#include "platform/stat.h"

namespace vortle::brimfold {

struct ShareState {
  enum class Kind : std::uint8_t { NotShared = 0, PartlyShared = 1, AllShared = 2 };
  Kind kind = Kind::NotShared;
  std::uint64_t private_bytes = 0;  // for PartlyShared
  friend bool operator==(const ShareState&, const ShareState&) = default;
};

// The first SkipReason that applies, as its code, or kEligible. Fails only when the path cannot
// be examined at all (lstat, extended flags).
IoResult<std::uint8_t> classify_file(const std::string& path, const EngineOptions& options);
// The same from the status the caller has just read of the path.
IoResult<std::uint8_t> classify_file(const std::string& path, const platform::Stat& st,
                                     const EngineOptions& options);
// The answer where the status alone gives it (before the file is opened): the first rule that
// applies when no rule before it needs the file itself; nothing otherwise.
std::optional<std::uint8_t> classify_by_status(const std::string& path, const platform::Stat& st,
                                               const EngineOptions& options);
// The same for a file the caller holds open at `path`, from the descriptor's status: what the
// status does not say (the fork, the compressed form's type, shared blocks, writers) is read
// through the descriptor, never by the path.
IoResult<std::uint8_t> classify_open_file(const std::string& path, const SourceFile& file,
                                          const EngineOptions& options);

// The bytes the file's data takes now: `fallback` for an uncompressed file, the lengths of the
// compression attributes for a compressed one. Never fails (any failure gives the fallback).
std::uint64_t stored_data_size(const std::string& path, std::uint64_t fallback);

IoResult<ShareState> clone_share_state(const std::string& path);
// Both for a file held open, through its descriptor and from its status as read there.
std::uint64_t stored_data_size(const SourceFile& file);
IoResult<ShareState> clone_share_state(const SourceFile& file);

// ASCII case-insensitive, same byte length.
bool extension_listed(std::string_view extension, const std::vector<std::string>& list);

// The extension of the path's last component: the text after its last dot, when the name has a
// dot that is not its first character. Nothing otherwise.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace vortle::brimfold
