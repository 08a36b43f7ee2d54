// Framed LZ4 stream: blocks "bv41" (decoded size, payload size, one LZ4 block), "bv4-" (size, raw
// bytes), closed by "bv4$". The LZ4 blocks are decoded by liblz4's bounds-checked decoder.
#include <lz4.h>

#include <cstring>

#include "platform/decoders/decoders.h"

namespace vortle::platform {

namespace {

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<std::size_t> decode_lz4_framed(std::span<const std::uint8_t> src,
                                             std::span<std::uint8_t> dst) {
  std::size_t in = 0;
  std::size_t out = 0;
  for (;;) {
    if (src.size() - in < 4) return std::nullopt;
    const std::uint8_t* magic = src.data() + in;
    if (std::memcmp(magic, "bv4$", 4) == 0) {
      // The end marker closes the stream: nothing may follow it.
      if (in + 4 != src.size()) return std::nullopt;
      return out;
    }
    if (std::memcmp(magic, "bv4-", 4) == 0) {
      if (src.size() - in < 8) return std::nullopt;
      const std::size_t n = get_u32(magic + 4);
      in += 8;
      if (src.size() - in < n || dst.size() - out < n) return std::nullopt;
      if (n > 0) std::memcpy(dst.data() + out, src.data() + in, n);
      in += n;
      out += n;
      continue;
    }
    if (std::memcmp(magic, "bv41", 4) == 0) {
      if (src.size() - in < 12) return std::nullopt;
      const std::size_t decoded = get_u32(magic + 4);
      const std::size_t payload = get_u32(magic + 8);
      in += 12;
      if (src.size() - in < payload || dst.size() - out < decoded) return std::nullopt;
      if (decoded > 0x7FFFFFFF || payload > 0x7FFFFFFF) return std::nullopt;
      const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data() + in),
                                        reinterpret_cast<char*>(dst.data() + out),
                                        static_cast<int>(payload), static_cast<int>(decoded));
      if (r < 0 || static_cast<std::size_t>(r) != decoded) return std::nullopt;
      in += payload;
      out += decoded;
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace vortle::platform
