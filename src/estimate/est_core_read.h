// Reading one byte range of a file for the estimate: the exact length at the offset, with
// positioned reads of at most 2^31 - 1 bytes, retried when a signal interrupts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vortle::estimate {

// Exactly `length` bytes at `offset`, or nothing when the file cannot be opened or read or ends
// before offset + length. Length 0 gives an empty buffer once the file opens.
std::optional<std::vector<std::uint8_t>> read_file_range(const std::string& path,
                                                         std::uint64_t offset,
                                                         std::uint64_t length);

}  // namespace vortle::estimate
