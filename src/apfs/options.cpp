/*
 * Builds engine options by handing level and recompress to brimfold::level_options unchanged.
 */
#include "apfs/options.h"

namespace vortle::apfs {

brimfold::EngineOptions options_for_level(std::uint8_t level, bool recompress) {
  return brimfold::level_options(level, recompress);
}

}  // namespace vortle::apfs
