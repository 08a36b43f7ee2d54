// Unpacking an update archive into a staging folder, refusing anything that would land outside it
// or fill the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vortle::updates {

struct UnpackLimits {
  // The unpacked bytes may be at most `ratio` times the archive's size plus `allowance`, and
  // never more than the free space of `dest` less `reserve`.
  std::uint64_t ratio = 32;
  std::uint64_t allowance = 256ull << 20;
  std::uint64_t reserve = 64ull << 20;
  std::uint64_t max_entries = 65536;
};

// Unpacks the archive file `archive` (any format and compression libarchive reads), read in
// pieces, into the empty folder `dest`. Refuses absolute names, ".." components, links that lead
// out of `dest`, device files, sparse files, and more entries or bytes than `limits` allow (each
// entry's declared size is checked before it is written, and the bytes as they are). Modes are
// made safe: owner-writable, no setuid or setgid, no group or other write. A failed write says
// the system's error. Names in errors are shown as `shown_text` makes them. Once `stop` is set
// the unpacking ends with an error at the next block.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest,
                                                const UnpackLimits& limits = {},
                                                const std::atomic<bool>* stop = nullptr);

}  // namespace vortle::updates
