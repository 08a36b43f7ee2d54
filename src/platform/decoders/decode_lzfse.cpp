#include "platform/decoders/decoders.h"

namespace vortle::platform {

// Not decoded yet: every stream of this family reads as an error.
std::optional<std::size_t> decode_lzfse(std::span<const std::uint8_t>, std::span<std::uint8_t>) {
  return std::nullopt;
}

}  // namespace vortle::platform
