// The LZVN decoder under the shared decoder fuzzing body.
#include <cstddef>
#include <cstdint>

#include "fuzz_decoder.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_decoder(vortle::platform::decode_lzvn, data, size);
}
