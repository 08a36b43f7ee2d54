// In-house LZBITMAP encoder: writes the LZBITMAP stream that the operating system's decompressor
// reads. Plain functions over caller-provided buffers; with a scratch area they allocate nothing,
// and every failure is reported as a written size of 0.
#pragma once

#include <cstdint>

// Values of vemralzbitmap_params::strategy.
inline constexpr std::int32_t ZBM_STRATEGY_APPEND = 2;
inline constexpr std::int32_t ZBM_STRATEGY_DEFAULT = 3;
inline constexpr std::int32_t ZBM_STRATEGY_BEAM = 4;
inline constexpr std::int32_t ZBM_STRATEGY_FAST = 5;

// Nine signed 32-bit fields; fields 5 and 8 change meaning with the strategy.
struct vemralzbitmap_params {
  std::int32_t strategy;
  std::int32_t hash_bits;      // upper bound of the main table's bucket bits
  std::int32_t ways;           // entries per bucket; fast strategy: hash probes per row
  std::int32_t history_depth;  // recent distinct periods a row tries, current one included
  std::int32_t keep_literals;  // a row with at most this many literals keeps its period
  union {
    std::int32_t near_span;   // strategies 2 to 4: bytes scanned exhaustively for a period
    std::int32_t skip_shift;  // fast strategy: how quickly searching thins out, 0 never
  };
  std::int32_t wide_kernels;  // 1 wide scan kernels, 0 narrow
  std::int32_t candidates;    // strategies 2 and 4: candidate periods kept per row
  union {
    std::int32_t passes;      // strategy 2: refinement passes
    std::int32_t beam_width;  // strategy 4: beam width
  };
};

// Capability record: level range, default level, then (minimum, maximum) pairs.
struct vemralzbitmap_caps {
  std::int32_t min_level;
  std::int32_t max_level;
  std::int32_t default_level;
  std::int32_t hash_bits_min, hash_bits_max;
  std::int32_t ways_min, ways_max;
  std::int32_t wide_kernels_min, wide_kernels_max;
  std::int32_t history_depth_min, history_depth_max;
  std::int32_t near_span_min, near_span_max;
  std::int32_t keep_literals_min, keep_literals_max;
  std::int32_t candidates_min, candidates_max;
  std::int32_t passes_min, passes_max;
  std::int32_t beam_width_min, beam_width_max;
  std::int32_t fast_hash_bits_min, fast_hash_bits_max;
  std::int32_t fast_ways_min, fast_ways_max;
  std::int32_t fast_history_depth_min, fast_history_depth_max;
  std::int32_t fast_keep_literals_min, fast_keep_literals_max;
  std::int32_t fast_skip_shift_min, fast_skip_shift_max;
};

static_assert(sizeof(vemralzbitmap_params) == 9 * 4);
static_assert(sizeof(vemralzbitmap_caps) == 31 * 4);

// Fills `out` with the row of the clamped level (-5..12) and returns that level; INT32_MIN and
// nothing written when `out` is null.
std::int32_t vemralzbitmap_params_for_level(std::int32_t level, vemralzbitmap_params* out);

// Fills all fields of `out` and returns it.
vemralzbitmap_caps* vemralzbitmap_get_capabilities(vemralzbitmap_caps* out);

// Scratch bytes an encode with this record needs; 0 for a null record (and for a beam record that
// fails validation).
std::uint64_t vemralzbitmap_scratch_size(const vemralzbitmap_params* params);

// Largest stream an n-byte input can produce.
std::uint64_t vemralzbitmap_encode_bound(std::uint64_t n);

// 0 when the record is acceptable, -2 otherwise.
std::int32_t vemralzbitmap_validate_params(const vemralzbitmap_params* params);

// Encodes src into dst and answers the stream length, or 0 on any failure. `scratch` may be null
// (the encode then allocates its own); otherwise it must hold `scratch_size` >=
// vemralzbitmap_scratch_size bytes, aligned to 8 bytes. A null `params` means the level 0 record.
std::uint64_t vemralzbitmap_encode_buffer_advanced(std::uint8_t* dst, std::uint64_t dst_capacity,
                                                   const std::uint8_t* src, std::uint64_t src_size,
                                                   void* scratch, std::uint64_t scratch_size,
                                                   const vemralzbitmap_params* params);
