// Whether an unpacked update could start on this machine, judged before anything is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vortle::updates {

// The new program at `fresh` (a file, a link within the staging folder, or a bundle folder) can
// start here: a file must be executable and not empty, and be either an ELF for this machine's
// architecture and word size or a script whose interpreter exists and is executable; a bundle
// must hold at least one such file. The error names the cause and the entry.
std::expected<void, std::string> can_start(const std::filesystem::path& fresh);

}  // namespace vortle::updates
