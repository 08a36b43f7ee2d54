// The LZBITMAP encoder state and the layout of the scratch area that holds it. Every strategy
// works on one zbm_state at the start of the caller's scratch; the append and beam strategies
// find their extra areas behind it through the pointers the encode sets up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vemra-lz/libzbitmap/lzbitmap.h"

inline constexpr std::uint32_t kZbmBlockMax = 32768;  // raw bytes of a block at most
inline constexpr std::uint32_t kZbmRowsMax = 4096;    // rows of a block at most
inline constexpr std::uint32_t kZbmHashEntries = 1u << 18;
inline constexpr std::uint32_t kZbmSparseEntries = 1u << 16;  // 16384 buckets of 4
inline constexpr std::uint32_t kZbmTrialBytes = 16384;
inline constexpr std::uint32_t kZbmMagic = 0x094D425A;

// Block callback results.
inline constexpr std::int32_t kZbmOk = 0;
inline constexpr std::int32_t kZbmStore = -1024;  // block does not fit: store it

// A row's token: the bitmap (bit j set = byte j is a literal) and how its period is given
// (n = 0 keep, 1 one period byte, 2 a u16 period).
struct zbm_token {
  std::uint8_t bitmap;
  std::uint8_t n;
};

struct zbm_state {
  vemralzbitmap_params params;
  const std::uint8_t* src;   // next row to parse
  std::uint32_t block_pos;   // input bytes of the block covered by rows
  std::uint32_t block_size;  // bytes of the block written so far, header included
  std::uint8_t* dst;         // output cursor
  std::uint16_t period;      // current period of the parse
  std::uint8_t* dst_limit;   // where the block ends if stored; a compressed block ends before
  const std::uint8_t* src_block_end;
  std::uint32_t block_raw;
  std::uint64_t dst_left;
  std::uint64_t src_done;  // stream position of the block's first byte
  std::uint64_t dst_done;
  std::uint64_t src_left;

  zbm_token row_tokens[kZbmRowsMax];
  std::uint16_t row_periods[kZbmRowsMax];
  std::int32_t row_count;
  std::uint16_t token_counts[1024];      // index bitmap * 4 + n
  std::uint16_t fast_token_counts[768];  // index n * 256 + bitmap (fast strategy)
  zbm_token top_tokens[12];              // tokens of codes 3 to 14
  std::uint8_t code_map[1024];           // index bitmap + 256 * n
  std::uint8_t row_codes[kZbmRowsMax + 16];
  std::uint64_t run_mask_start[65];  // nibble writer: rows that begin a run of 4 or more
  std::uint64_t run_mask_inner[65];  // nibble writer: rows inside such a run

  // Best parse so far of the append and beam strategies.
  zbm_token best_row_tokens[kZbmRowsMax];
  std::uint16_t best_row_periods[kZbmRowsMax];
  std::int32_t best_row_count;
  std::uint16_t best_token_counts[1024];
  std::uint64_t best_size;

  std::uint8_t cheap_tokens[1024];  // tokens priced without their bitmap byte
  std::uint8_t trial_buffer[kZbmTrialBytes];

  const std::uint8_t* src_base;
  std::uint64_t src_size;
  std::uint32_t hashed_to;  // positions below this are in the tables when hash_valid is 1
  std::uint32_t hash_valid;
  // Puts the table on a 64-byte boundary of the state, so that with a 64-byte aligned scratch
  // a 16-way bucket is one cache line rather than two.
  std::uint8_t hash_table_pad[24];
  std::uint32_t hash_table[kZbmHashEntries];  // position mod 2^24 | generation << 24
  std::uint32_t generation;
  std::uint16_t recent_periods[8];  // most recent first, 0 empty
  std::int8_t row_literals;
  std::uint8_t hash_shift;
  std::uint8_t hash_ways;
  std::uint32_t* sparse_table;  // strategies 2 and 4 only
  std::uint8_t sparse_shift;
  std::uint16_t* candidate_periods;  // strategies 2 and 4: candidate_limit per row
  std::uint8_t* candidate_links;     // strategy 2
  std::int32_t candidate_limit;
  std::uint8_t candidate_counts[kZbmRowsMax];
  std::uint16_t path_periods[kZbmRowsMax];
  std::uint8_t row_best_link[kZbmRowsMax];
  std::int32_t collect;  // 1 while a collect parse runs
  std::int32_t collected;
  std::uint8_t* beam_path;     // strategy 4
  std::uint8_t* period_marks;  // strategy 4
  std::int32_t collected_rows;
};

// Bytes of the scratch area that the state itself takes; the areas of strategies 2 and 4
// follow from here.
inline constexpr std::uint64_t kZbmStateBytes = 1127264;
static_assert(sizeof(zbm_state) <= kZbmStateBytes);
static_assert(offsetof(zbm_state, hash_table) % 64 == 0);

// Scratch layout behind the state (strategies 2 and 4).
inline constexpr std::uint64_t kZbmSparseOffset = kZbmStateBytes;
inline constexpr std::uint64_t kZbmCandidatesOffset = kZbmSparseOffset + kZbmSparseEntries * 4;

// Scratch bytes an encode with this record needs (0 for a beam record that fails validation).
std::uint64_t zbm_scratch_bytes(const vemralzbitmap_params& params);

// Points the strategy areas of a state at their place in the scratch area (null for strategies
// 3 and 5) and sets candidate_limit.
void zbm_bind_areas(zbm_state* s, std::uint8_t* scratch);

// A strategy's block callback: called by the block driver with dst at block start + 6,
// block_size 6, block_pos 0. Returns kZbmOk when it wrote a compressed block (leaving src at the
// block end and block_pos = block_raw), kZbmStore when the block is to be stored, and any other
// negative value to fail the whole encode.
using zbm_block_fn = std::int32_t (*)(zbm_state* s);

// A scan kernel: parses the bulk rows of a block (see zbm_kernels.h).
using zbm_scan_fn = void (*)(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// Runs one block of the encode: the driver that calls the strategy and falls back to a stored
// block. Returns 0 or the failure that ends the encode.
std::int32_t zbm_encode_block(zbm_state* s, zbm_block_fn strategy);
