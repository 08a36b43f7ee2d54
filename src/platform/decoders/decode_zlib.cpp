#include <libdeflate.h>

#include "platform/decoders/decoders.h"

namespace vortle::platform {

namespace {

// One decompressor per thread: allocating one per chunk would dominate small chunks.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

}  // namespace

std::optional<std::size_t> decode_zlib(std::span<const std::uint8_t> src,
                                       std::span<std::uint8_t> dst) {
  thread_local Decompressor dec;
  if (dec.d == nullptr) return std::nullopt;
  std::size_t out = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress(dec.d, src.data(), src.size(), dst.data(), dst.size(), &out);
  if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace vortle::platform
