// Lossless re-encoding of a JPEG into an optimised progressive JPEG with jpegtran.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "images/replace.h"

namespace vortle::images {

// A path as a tool argument: one beginning with "-" gets "./" before it, so that no tool takes
// it for an option.
std::string path_arg(const std::string& path);

// Tries each scan script (and with `plain` also jpegtran's own progressive sequence) and answers
// the smallest complete JPEG; when none succeeded, the plain progressive run's output with its
// errors reported. Blocks its thread.
std::expected<std::string, std::string> optimize_jpeg(const std::string& jpegtran,
                                                      const std::string& source,
                                                      const std::vector<std::string_view>& scripts,
                                                      bool plain);
// optimize_jpeg at the utility class.
std::expected<std::string, std::string> optimize_jpeg_task(
    const std::string& jpegtran, const std::string& source,
    const std::vector<std::string_view>& scripts, bool plain);

// Re-encodes the JPEG at `source` by the trial plan of `level` and puts the result in its place
// when it is smaller.
ImageOutcome reencode_jpeg(const std::string& source, const std::string& jpegtran,
                           std::uint8_t level);

}  // namespace vortle::images
