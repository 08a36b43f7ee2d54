/*
 * Cuts the input into 64 KiB blocks, has the LZ4 library compress each one, and frames the
 * results, keeping a block raw when compression does not make it small enough. The buffer call
 * checks the parameter record, reduces it to a kind and one value, and passes them to the framing
 * call. That call settles and aligns the scratch memory before the block loop writes the stream.
 * The framing call reports distinct error codes, which the buffer call folds into 0.
 */
#include "vemra-lz/lz4/lz4.h"

#include <lz4.h>
#include <lz4hc.h>

#include <cstdlib>
#include <cstring>

namespace {

struct LevelRow {
  // Only the value that kind selects reaches the compressor, so the 9 in the fast rows has no
  // effect on the encode.
  std::int32_t kind, acceleration, hc_level;
};

// Levels -5..10.
constexpr LevelRow kLevels[] = {
    {0, 128, 9}, {0, 64, 9}, {0, 32, 9}, {0, 16, 9}, {0, 5, 9}, {0, 1, 9},  {1, 1, 2},  {1, 1, 3},
    {1, 1, 4},   {1, 1, 5},  {1, 1, 6},  {1, 1, 7},  {1, 1, 9}, {1, 1, 10}, {1, 1, 11}, {1, 1, 12},
};

constexpr std::size_t kBlock = 65536;
constexpr std::int32_t kMaxAcceleration = 65537;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Block sizes are at most 65536: three bytes of size and a zero fourth byte.
void put_size(std::uint8_t* p, std::size_t v) {
  // A full block of 65536 is 0x010000 and is stored as the bytes 00 00 01 00.
  put_u32(p, static_cast<std::uint32_t>(v & 0xFFFFFF));
}

std::size_t state_need(std::int32_t kind) {
  return kind == VEMRALZ4_KIND_HC ? VEMRALZ4_HC_SCRATCH : VEMRALZ4_FAST_SCRATCH;
}

// Expects checked arguments and an aligned state large enough for the kind; *written is set only
// on success.
int frame_blocks(std::uint8_t* dst, std::size_t cap, const std::uint8_t* src, std::size_t n,
                 std::size_t* written, void* state, std::int32_t kind, std::int32_t value) {
  std::size_t out = 0;
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t len = n - pos < kBlock ? n - pos : kBlock;
    // This covers both forms of block: raw takes 8 + len, and compressed takes at most 12 + (len -
    // 4), the same total. It also keeps out <= cap, so the unsigned subtraction cannot wrap.
    if (cap - out < len + 8) return VEMRALZ4_ERR_SPACE;
    int c = 0;
    // For blocks of 4 bytes or fewer the limit len - 4 would be zero or negative, so they go
    // straight to the raw form.
    if (n - pos >= 5) {
      const char* in = reinterpret_cast<const char*>(src + pos);
      char* o = reinterpret_cast<char*>(dst + out + 12);
      const int cap_block = static_cast<int>(len - 4);
      c = kind == VEMRALZ4_KIND_HC
              ? LZ4_compress_HC_extStateHC(state, in, o, static_cast<int>(len), cap_block, value)
              : LZ4_compress_fast_extState(state, in, o, static_cast<int>(len), cap_block, value);
    }
    // The library returns 0 when the result does not fit in cap_block, which leads to the raw copy
    // below.
    if (c > 0) {
      std::memcpy(dst + out, "bv41", 4);
      put_size(dst + out + 4, len);
      put_u32(dst + out + 8, static_cast<std::uint32_t>(c));
      out += 12 + static_cast<std::size_t>(c);
    } else {
      std::memcpy(dst + out, "bv4-", 4);
      put_size(dst + out + 4, len);
      std::memcpy(dst + out + 8, src + pos, len);
      out += len + 8;
    }
    pos += len;
  }
  // Empty input skips the loop and yields just this marker.
  if (cap - out < 4) return VEMRALZ4_ERR_SPACE;
  std::memcpy(dst + out, "bv4$", 4);
  *written = out + 4;
  return VEMRALZ4_OK;
}

}  // namespace

std::int32_t vemralz4_params_for_level(std::int32_t level, vemralz4_params* out) {
  if (out == nullptr) return INT_MIN;
  if (level < VEMRALZ4_MIN_LEVEL + 1) level = VEMRALZ4_MIN_LEVEL;
  if (level > VEMRALZ4_MAX_LEVEL) level = VEMRALZ4_MAX_LEVEL;
  // Level -5 maps to row 0, level 0 to row 5 and level 10 to row 15.
  const LevelRow& r = kLevels[level - VEMRALZ4_MIN_LEVEL];
  *out = {r.kind, r.acceleration, r.hc_level};
  return level;
}

// Accepts the same ranges as vemralz4_encode_buffer_advanced; the two must change together.
std::size_t vemralz4_scratch_size(const vemralz4_params* p) {
  if (p == nullptr) return 0;
  if (p->kind == VEMRALZ4_KIND_HC) {
    return p->hc_level >= 1 && p->hc_level <= 12 ? VEMRALZ4_HC_SCRATCH : 0;
  }
  if (p->kind == VEMRALZ4_KIND_FAST) {
    return p->acceleration >= 1 && p->acceleration <= kMaxAcceleration ? VEMRALZ4_FAST_SCRATCH : 0;
  }
  return 0;
}

std::size_t vemralz4_encode_bound(std::size_t n) {
  // Without this case n - 1 would wrap around. For n = 65537 the formula below counts 2 blocks and
  // gives 65537 + 16 + 4 = 65557.
  if (n == 0) return 4;
  return n + 8 * ((n - 1) / kBlock + 1) + 4;
}

std::size_t vemralz4_encode_buffer_advanced(std::uint8_t* dst, std::size_t dst_capacity,
                                            const std::uint8_t* src, std::size_t src_size,
                                            void* scratch, std::size_t scratch_size,
                                            const vemralz4_params* p) {
  if (dst == nullptr || p == nullptr) return 0;
  std::int32_t value = 0;
  if (p->kind == VEMRALZ4_KIND_HC) {
    if (p->hc_level < 1 || p->hc_level > 12) return 0;
    value = p->hc_level;
  } else if (p->kind == VEMRALZ4_KIND_FAST) {
    if (p->acceleration < 1 || p->acceleration > kMaxAcceleration) return 0;
    value = p->acceleration;
  } else {
    return 0;
  }
  std::size_t written = 0;
  const int rc = vemralz4_encode_frame(dst, dst_capacity, src, src_size, &written, scratch,
                                       scratch_size, p->kind, value);
  // A successful stream has at least the 4-byte marker, so 0 is unambiguous.
  return rc == VEMRALZ4_OK ? written : 0;
}

int vemralz4_encode_frame(std::uint8_t* dst, std::size_t dst_capacity, const std::uint8_t* src,
                          std::size_t src_size, std::size_t* written, void* scratch,
                          std::size_t scratch_size, std::int32_t kind, std::int32_t value) {
  if (dst == nullptr || written == nullptr || (src_size > 0 && src == nullptr)) {
    return VEMRALZ4_ERR_ARGS;
  }
  if (kind != VEMRALZ4_KIND_FAST && kind != VEMRALZ4_KIND_HC) return VEMRALZ4_ERR_ARGS;
  // The fixed sizes must cover the library's own state, or its compressor would overrun them.
  if (static_cast<std::size_t>(LZ4_sizeofState()) + 15 > VEMRALZ4_FAST_SCRATCH ||
      static_cast<std::size_t>(LZ4_sizeofStateHC()) + 15 > VEMRALZ4_HC_SCRATCH) {
    return VEMRALZ4_ERR_ARGS;
  }
  const std::size_t need = state_need(kind);
  void* owned = nullptr;
  if (scratch != nullptr) {
    if (scratch_size < need) return VEMRALZ4_ERR_ARGS;
  } else {
    owned = std::malloc(need);
    if (owned == nullptr) return VEMRALZ4_ERR_ALLOC;
    scratch = owned;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(scratch);
  // Rounds up to a multiple of 16, moving at most 15 bytes, which the scratch sizes include:
  // 0x1001 becomes 0x1010.
  void* state = reinterpret_cast<void*>((base + 15) & ~static_cast<std::uintptr_t>(15));
  const int rc = frame_blocks(dst, dst_capacity, src, src_size, written, state, kind, value);
  // Frees the pointer malloc returned, not the aligned one; with caller scratch it is null and
  // nothing happens.
  std::free(owned);
  return rc;
}
