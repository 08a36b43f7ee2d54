// Unpacking an update archive into a staging folder, refusing anything that would land outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vortle::updates {

// Unpacks the archive file `archive` (any format and compression libarchive reads), read in
// pieces, into the empty folder `dest`. Refuses absolute names, ".." components, links that lead
// out of `dest`, and device files.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest);

}  // namespace vortle::updates
