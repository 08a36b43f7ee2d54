// The options of a processing run as the interface sends them, and their reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/shell/shell.h"

namespace vortle::app {

struct ProcessOptions {
  bool imageCompressionEnabled = false;
  std::string outputFormat;
  std::uint8_t effort = 0;
  std::string nativeAlgo;
  std::uint8_t level = 9;
  bool recompress = false;
};

// Reads the record from an object (keys matched exactly, unknown keys ignored) or from a list of
// 4 to 6 values in field order. The error is the reader's message, e.g. "missing field
// `nativeAlgo`" or "invalid value: integer `256`, expected u8".
std::expected<ProcessOptions, std::string> parse_process_options(const Json& value);

// "off" and "none" switch the file-system compression off (exact comparison).
bool native_compression_off(const ProcessOptions& options);

}  // namespace vortle::app
