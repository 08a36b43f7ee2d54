// JPEG XL conversion of a JPEG, proved by decoding it back byte for byte, and the restore of a
// converted file to the format its trailer names.
#pragma once

#include <cstdint>
#include <string>

#include "images/replace.h"

namespace vortle::images {

// Minimum age of a photo before it is converted.
inline constexpr std::uint64_t kConvertMinAgeSecs = 900;
// The efforts cjxl accepts; any other is refused before a tool runs.
inline constexpr std::uint8_t kMinEffort = 1;
inline constexpr std::uint8_t kMaxEffort = 9;

ImageOutcome convert_to_jxl(const std::string& source, const std::string& cjxl,
                            const std::string& djxl, std::uint8_t effort);

ImageOutcome restore_from_jxl(const std::string& source, const std::string& djxl);

// A replacement mark that a failed or cut-short removal left on the photo at `path` is taken
// off, unless the photo's other name (for a JPEG XL file the name its trailer gives back, for
// any other its JPEG XL name) is the file it names. Answers whether it was taken off (the
// photo's change time moved); what could not be taken off is told in `warning`.
bool forget_left_mark(const std::string& path, std::string& warning);

// Both files read whole and equal byte for byte; false when either cannot be read.
bool files_identical(const std::string& a, const std::string& b);

}  // namespace vortle::images
