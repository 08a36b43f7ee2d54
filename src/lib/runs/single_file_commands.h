// One file outside any run: its compressed flag, a restore, a compression at level 9. Paths in
// system locations go through the helper, all others to the engine in-process.
#pragma once

#include <expected>
#include <string>

#include "lib/shell/shell.h"

namespace vortle::app {

// Whether the file (not a link's target) carries the compressed flag; false on any failure.
bool is_transparently_compressed(const std::string& src);

// {"originalSize", "uncompressedSize"} or the rejection text.
std::expected<Json, std::string> undo_transparent_compression(const std::string& src);

// {"compressedSize", "mark", "originalSize"} or the rejection text.
std::expected<Json, std::string> transparently_compress(const std::string& src);

}  // namespace vortle::app
