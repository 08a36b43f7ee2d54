// The 16-byte trailer of a converted image: five zero bytes, "VL_EXT:", and the original
// extension in four bytes (cut after its fourth byte, or padded with zero bytes).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "images/paths.h"

namespace vortle::images {

inline constexpr std::size_t kTrailerSize = 16;

std::array<unsigned char, kTrailerSize> build_extension_marker(std::string_view extension);

// Writes the trailer to `fd` (opened for appending by the caller) and closes it, also when the
// write fails; a failure to close is not reported.
std::expected<void, OsError> write_extension_marker(int fd, std::string_view extension);

// The trailer's bytes as a stored extension: "jpg", "jpeg" or "png" in any case, as stored; none
// for anything else.
std::optional<std::string> parse_extension_marker(const unsigned char* trailer16);

// The stored extension of the file at `path`; none when it carries no valid trailer.
std::expected<std::optional<std::string>, OsError> read_extension_marker(const std::string& path);

}  // namespace vortle::images
