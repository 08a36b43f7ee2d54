// Framed LZ4 encoder: the input is cut into blocks of at most 64 KiB, each compressed with the LZ4
// library's block compressor (fast mode with an acceleration, or high-compression mode with a
// level) or kept raw, framed as "bv41"/"bv4-" blocks and closed by "bv4$".
//
// Same operations as the other in-house encoders, without a capability operation: the record of a
// level is used as it is. Given scratch memory the encoder allocates nothing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

struct vemralz4_params {
  std::int32_t kind;          // 0 fast, 1 high compression
  std::int32_t acceleration;  // fast mode's acceleration (kind 0)
  std::int32_t hc_level;      // high-compression level (kind 1)
};

inline constexpr std::int32_t VEMRALZ4_KIND_FAST = 0;
inline constexpr std::int32_t VEMRALZ4_KIND_HC = 1;
inline constexpr std::int32_t VEMRALZ4_MIN_LEVEL = -5;
inline constexpr std::int32_t VEMRALZ4_MAX_LEVEL = 10;
inline constexpr std::int32_t VEMRALZ4_DEFAULT_LEVEL = 0;

// Scratch bytes of the two compressor states, with 15 bytes of slack for 16-byte alignment.
inline constexpr std::size_t VEMRALZ4_FAST_SCRATCH = 16431;
inline constexpr std::size_t VEMRALZ4_HC_SCRATCH = 262215;

// Framing results.
inline constexpr int VEMRALZ4_OK = 0;
inline constexpr int VEMRALZ4_ERR_ALLOC = -1;
inline constexpr int VEMRALZ4_ERR_ARGS = -2;
inline constexpr int VEMRALZ4_ERR_SPACE = -3;

// Fills `out` with the row of the clamped level (-5..10) and returns that level; INT_MIN without
// an output record.
std::int32_t vemralz4_params_for_level(std::int32_t level, vemralz4_params* out);

// Scratch bytes a record needs; 0 marks an unusable record.
std::size_t vemralz4_scratch_size(const vemralz4_params* params);

// Largest stream for n input bytes: 8 bytes per started 64 KiB block and the 4-byte end marker.
std::size_t vemralz4_encode_bound(std::size_t n);

// Encodes src into dst; answers the stream length, 0 for every failure. A null scratch makes the
// call allocate (and free) its own.
std::size_t vemralz4_encode_buffer_advanced(std::uint8_t* dst, std::size_t dst_capacity,
                                            const std::uint8_t* src, std::size_t src_size,
                                            void* scratch, std::size_t scratch_size,
                                            const vemralz4_params* params);

// The framing itself. `value` is the acceleration (kind 0) or the level (kind 1). Returns
// VEMRALZ4_OK with *written set, or one of the VEMRALZ4_ERR_* codes.
int vemralz4_encode_frame(std::uint8_t* dst, std::size_t dst_capacity, const std::uint8_t* src,
                          std::size_t src_size, std::size_t* written, void* scratch,
                          std::size_t scratch_size, std::int32_t kind, std::int32_t value);
