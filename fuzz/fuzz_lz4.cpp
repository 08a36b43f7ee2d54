// The LZ4 framing decoder under the shared decoder fuzzing body; its seeds (fuzz/seeds/fuzz_lz4)
// are chunks the LZ4 encoders wrote.
#include <cstddef>
#include <cstdint>

#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_decoder(vortle::platform::decode_lz4_framed, data, size);
}
