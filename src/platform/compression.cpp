/*
 * Runs one compression or decompression of a whole buffer, chosen by algorithm number. For
 * encoding, encoder_for gives a record of plain function pointers, the public function checks the
 * arguments and finds scratch memory, and encode_with divides that memory and picks where the
 * output is written. Decoding only selects a decoder function and calls it, with no scratch. The
 * encoder parameter sets are built on first use and then shared by all calls; nothing else
 * outlives a call.
 */
#include "platform/compression.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "platform/decoders/decoders.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/lz4/lz4.h"
#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzvn/lzvn.h"

namespace vortle::platform {

namespace {

constexpr std::size_t kChunk = 65536;
// Must stay a power of two, because the rounding below works by masking the low bits.
constexpr std::size_t kAlign = 16;

// One encoder at its default level, behind a uniform face.
struct Encoder {
  std::size_t scratch = 0;  // bytes its encode needs
  std::size_t (*bound)(std::size_t n) = nullptr;
  // Largest src_size accepted; left at SIZE_MAX, as for LZBITMAP and LZ4, it refuses nothing.
  std::size_t max_input = SIZE_MAX;
  // Encodes with the default record.
  std::size_t (*encode)(std::uint8_t* dst, std::size_t cap, const std::uint8_t* src, std::size_t n,
                        void* scratch, std::size_t scratch_size) = nullptr;
};

// The static is initialised once even when several threads arrive together, and keeps its address
// until exit. Sizing the scratch and encoding must use the same parameters, so both go through
// this function; the other formats do the same.
const vemralzfse_params& lzfse_default() {
  static const vemralzfse_params p = [] {
    vemralzfse_caps caps{};
    vemralzfse_get_capabilities(&caps);
    vemralzfse_params r{};
    vemralzfse_params_for_level(caps.default_level, &r);
    return r;
  }();
  return p;
}

const vemralzvn_params& lzvn_default() {
  static const vemralzvn_params p = [] {
    vemralzvn_caps caps{};
    vemralzvn_get_capabilities(&caps);
    vemralzvn_params r{};
    vemralzvn_params_for_level(caps.default_level, &r);
    return r;
  }();
  return p;
}

const vemralzbitmap_params& lzbitmap_default() {
  static const vemralzbitmap_params p = [] {
    vemralzbitmap_caps caps{};
    vemralzbitmap_get_capabilities(&caps);
    vemralzbitmap_params r{};
    vemralzbitmap_params_for_level(caps.default_level, &r);
    return r;
  }();
  return p;
}

const vemralz4_params& lz4_default() {
  static const vemralz4_params p = [] {
    vemralz4_params r{};
    vemralz4_params_for_level(VEMRALZ4_DEFAULT_LEVEL, &r);
    return r;
  }();
  return p;
}

// The lambdas capture nothing, which lets them become plain function pointers, so building a
// record allocates nothing.
std::optional<Encoder> encoder_for(compression_algorithm algorithm) {
  Encoder e;
  switch (algorithm) {
    case COMPRESSION_LZFSE:
      e.scratch = vemralzfse_scratch_size(&lzfse_default());
      // This bound takes the parameters as well as the length, so it has to see the set the
      // encoder is run with.
      e.bound = [](std::size_t n) -> std::size_t {
        return vemralzfse_encode_bound(n, &lzfse_default());
      };
      e.max_input = kChunk;
      e.encode = [](std::uint8_t* d, std::size_t c, const std::uint8_t* s, std::size_t n, void* w,
                    std::size_t ws) -> std::size_t {
        return vemralzfse_encode_buffer_advanced(d, c, s, n, w, ws, &lzfse_default());
      };
      return e;
    case COMPRESSION_LZVN:
      e.scratch = vemralzvn_scratch_size(&lzvn_default());
      e.bound = [](std::size_t n) -> std::size_t { return vemralzvn_encode_bound(n); };
      e.max_input = kChunk;
      e.encode = [](std::uint8_t* d, std::size_t c, const std::uint8_t* s, std::size_t n, void* w,
                    std::size_t ws) -> std::size_t {
        return vemralzvn_encode_buffer_advanced(d, c, s, n, w, ws, &lzvn_default());
      };
      return e;
    case COMPRESSION_LZBITMAP:
      e.scratch = vemralzbitmap_scratch_size(&lzbitmap_default());
      e.bound = [](std::size_t n) -> std::size_t { return vemralzbitmap_encode_bound(n); };
      e.encode = [](std::uint8_t* d, std::size_t c, const std::uint8_t* s, std::size_t n, void* w,
                    std::size_t ws) -> std::size_t {
        return vemralzbitmap_encode_buffer_advanced(d, c, s, n, w, ws, &lzbitmap_default());
      };
      return e;
    case COMPRESSION_LZ4:
      e.scratch = vemralz4_scratch_size(&lz4_default());
      e.bound = vemralz4_encode_bound;
      e.encode = [](std::uint8_t* d, std::size_t c, const std::uint8_t* s, std::size_t n, void* w,
                    std::size_t ws) -> std::size_t {
        return vemralz4_encode_buffer_advanced(d, c, s, n, w, ws, &lz4_default());
      };
      return e;
    default:
      return std::nullopt;
  }
}

// Scratch layout: alignment slack, the encoder's area, then a staging output of one chunk's
// bound, so that an output buffer smaller than the encoder's bound is never handed to it.
std::size_t staging_size(const Encoder& e) { return e.bound(kChunk); }

// Next multiple of kAlign: 16 stays 16, 17 becomes (17 + 15) with the low four bits cleared, 32.
std::size_t round_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The scratch must have at least the size that compression_encode_scratch_buffer_size answers; its
// length is not passed in, so it cannot be checked here.
std::size_t encode_with(const Encoder& e, std::uint8_t* dst, std::size_t dst_size,
                        const std::uint8_t* src, std::size_t n, std::uint8_t* scratch) {
  // Moves up to the next 16-byte boundary, at most 15 bytes on, which the extra kAlign in the
  // scratch size pays for.
  auto* base = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(scratch) + kAlign - 1) & ~std::uintptr_t(kAlign - 1));
  std::uint8_t* stage = base + round_up(e.scratch);
  // The staging area is sized for the bound of one kChunk of input, so a longer input is encoded
  // straight into dst with dst_size as the limit.
  if (dst_size >= e.bound(n) || n > kChunk) {
    return e.encode(dst, dst_size, src, n, base, e.scratch);
  }
  // The encoder gets its full room here and the real length is compared afterwards. A 900-byte
  // result is copied into a 1000-byte dst; with an 800-byte dst the answer is 0 and dst stays
  // untouched.
  const std::size_t r = e.encode(stage, staging_size(e), src, n, base, e.scratch);
  if (r == 0 || r > dst_size) return 0;
  std::memcpy(dst, stage, r);
  return r;
}

}  // namespace

std::size_t compression_encode_scratch_buffer_size(compression_algorithm algorithm) {
  const auto e = encoder_for(algorithm);
  if (!e) return 0;
  // Must match the layout encode_with carves out: an encoder area of 100 bytes, for example,
  // counts as 16 + 112 plus the staging size.
  return kAlign + round_up(e->scratch) + staging_size(*e);
}

std::size_t compression_encode_buffer(std::uint8_t* dst, std::size_t dst_size,
                                      const std::uint8_t* src, std::size_t src_size, void* scratch,
                                      compression_algorithm algorithm) {
  const auto e = encoder_for(algorithm);
  // Empty input also answers 0, so a caller cannot tell it from a failure.
  if (!e || dst == nullptr || dst_size == 0 || src_size == 0 || src == nullptr) return 0;
  if (src_size > e->max_input) return 0;
  if (scratch != nullptr) {
    return encode_with(*e, dst, dst_size, src, src_size, static_cast<std::uint8_t*>(scratch));
  }
  void* own = std::malloc(compression_encode_scratch_buffer_size(algorithm));
  if (own == nullptr) return 0;
  const std::size_t r =
      encode_with(*e, dst, dst_size, src, src_size, static_cast<std::uint8_t*>(own));
  std::free(own);
  return r;
}

std::size_t compression_decode_scratch_buffer_size(compression_algorithm) { return 0; }

std::size_t compression_decode_buffer(std::uint8_t* dst, std::size_t dst_size,
                                      const std::uint8_t* src, std::size_t src_size, void*,
                                      compression_algorithm algorithm) {
  if (dst == nullptr || src == nullptr || src_size == 0) return 0;
  DecodeFn fn = nullptr;
  switch (algorithm) {
    case COMPRESSION_LZFSE:
      fn = decode_lzfse;
      break;
    case COMPRESSION_LZVN:
      fn = decode_lzvn;
      break;
    case COMPRESSION_LZBITMAP:
      fn = decode_lzbitmap;
      break;
    case COMPRESSION_LZ4:
      fn = decode_lz4_framed;
      break;
    default:
      return 0;
  }
  const auto r =
      fn(std::span<const std::uint8_t>(src, src_size), std::span<std::uint8_t>(dst, dst_size));
  // A failed decode and a stream that decodes to nothing both come out as 0.
  return r ? *r : 0;
}

}  // namespace vortle::platform
