// Engine options for a compression level, as the application's callers build them.
#pragma once

#include <cstdint>

#include "brimfold/src/records.h"

namespace vortle::apfs {

// The engine's defaults with the preset of min(level, 10); `recompress` also recompresses files
// already compressed with one of the preset's families.
brimfold::EngineOptions options_for_level(std::uint8_t level, bool recompress);

}  // namespace vortle::apfs
