// Internals shared by the LZFSE strategies: the encoder state that sits at the start of the
// scratch, the step a strategy hands over, the block writer that turns steps into "bvx2" blocks,
// the FSE helpers, the LZFSE symbol tables, and the work record of the optimal strategy.
//
// Return codes of the routines here: 0 on success, -2 when the pending block or the output is
// full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vemra-lz/lzfse/lzfse.h"

// One step of a parse: the literals from the state's literal_cursor up to pos, then a match of
// `length` bytes copied from `from`. A literal-only step has length 0 and from = pos - 1.
struct vemralzfse_step {
  int64_t pos;
  int64_t from;
  int32_t length;
};

// The optimal strategy's work record (lzfse_optimal.h). The block writer reads its
// tuning_rounds and symbol_scratch (three byte arrays of 10000: L, M, D symbols of a block).
struct vemralzfse_optimal_work;

// Limits of the pending block and the FSE alphabets of the format.
inline constexpr uint32_t VEMRALZFSE_BLOCK_ENTRIES = 10000;   // entry arrays
inline constexpr uint32_t VEMRALZFSE_BLOCK_LITERALS = 40000;  // literal limit
inline constexpr uint32_t VEMRALZFSE_LITERAL_BUFFER = 40008;  // literal bytes held
inline constexpr uint32_t VEMRALZFSE_MAX_L = 315;             // literals per entry
inline constexpr uint32_t VEMRALZFSE_MAX_M = 2359;            // match length per entry
inline constexpr uint32_t VEMRALZFSE_MAX_D = 262139;          // distance
inline constexpr uint32_t VEMRALZFSE_L_STATES = 64;
inline constexpr uint32_t VEMRALZFSE_M_STATES = 64;
inline constexpr uint32_t VEMRALZFSE_D_STATES = 256;
inline constexpr uint32_t VEMRALZFSE_LIT_STATES = 1024;
inline constexpr uint32_t VEMRALZFSE_L_SYMBOLS = 20;
inline constexpr uint32_t VEMRALZFSE_M_SYMBOLS = 20;
inline constexpr uint32_t VEMRALZFSE_D_SYMBOLS = 64;
inline constexpr uint32_t VEMRALZFSE_LIT_SYMBOLS = 256;
inline constexpr uint32_t VEMRALZFSE_BLOCK_HEADER_ROOM = 752;  // largest version-2 header

// The encoder state, at the start of the scratch. Everything before block_l is "scalar" and is
// cleared at the start of every encode.
struct vemralzfse_state {
  const uint8_t* input;
  int64_t input_size;      // 0..65536
  int64_t literal_cursor;  // first input byte not covered by a pushed step
  int64_t scan_pos;        // where the hash and fast strategies stand
  int64_t scan_end;        // end of the range the optimal strategy works on
  uint8_t* out;            // next output byte
  uint8_t* out_begin;
  uint8_t* out_end;              // one past the last writable byte
  vemralzfse_step pending_step;  // a step held back; flushed by finish when its length is not 0
  uint32_t block_steps;          // entries in the pending block
  uint32_t block_literal_count;  // literal bytes in the pending block
  uint32_t block_l[VEMRALZFSE_BLOCK_ENTRIES];
  uint32_t block_m[VEMRALZFSE_BLOCK_ENTRIES];
  uint32_t block_d[VEMRALZFSE_BLOCK_ENTRIES];
  uint8_t block_literals[VEMRALZFSE_LITERAL_BUFFER];
  vemralzfse_optimal_work* optimal_work;  // null unless the optimal strategy runs
};

// The state occupies this many bytes of the scratch; the work area starts right behind.
inline constexpr uint64_t VEMRALZFSE_STATE_BYTES = 160120;
static_assert(sizeof(vemralzfse_state) <= VEMRALZFSE_STATE_BYTES);

// ---- Symbols of the format ----

// Base value and extra-bit count of every symbol.
extern const uint8_t vemralzfse_l_extra_bits[20];
extern const int32_t vemralzfse_l_base[20];
extern const uint8_t vemralzfse_m_extra_bits[20];
extern const int32_t vemralzfse_m_base[20];
extern const uint8_t vemralzfse_d_extra_bits[64];
extern const int32_t vemralzfse_d_base[64];

// Symbol of an L value (0..315), an M value (0..2359) and a D value (0..262139).
uint32_t vemralzfse_l_symbol(uint32_t l);
uint32_t vemralzfse_m_symbol(uint32_t m);
uint32_t vemralzfse_d_symbol(uint32_t d);

// Length in bits of a normalised frequency in the version-2 header code.
uint32_t vemralzfse_freq_code_bits(uint32_t freq);

// ---- Block writer ----

// Clears pending_step and literal_cursor. Returns 0.
int32_t vemralzfse_init_state(vemralzfse_state* s);

// Splits the step to the limits of the format and appends it to the pending block. 0, or -2 when
// the block is full (nothing of the step is kept then).
int32_t vemralzfse_push_match(vemralzfse_state* s, vemralzfse_step step);

// Push with the rule every strategy follows: on a full block emit it and push once more.
int32_t vemralzfse_push_or_emit(vemralzfse_state* s, vemralzfse_step step);

// Writes the pending block as one "bvx2" block. 0 (also when nothing is pending), or -2 when the
// output is full (out unchanged, block still pending).
int32_t vemralzfse_emit_block(vemralzfse_state* s);

// Flushes the pending step and the trailing literals, emits the last block and writes "bvx$".
int32_t vemralzfse_finish(vemralzfse_state* s);

// ---- FSE helpers ----

struct vemralzfse_fse_entry {
  int16_t k;  // bits written from a state s >= s0 (k - 1 below)
  int16_t s0;
  int16_t delta;  // o - f + (nstates >> k)
};

void vemralzfse_fse_normalize(uint32_t nstates, uint32_t nsymbols, const uint32_t* counts,
                              uint16_t* freqs);
void vemralzfse_fse_encoder_table(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs,
                                  vemralzfse_fse_entry* entries);
// Moves frequency units between the largest symbol and the others while the exact coded size
// (state bits plus header code bits) drops; `interleave` is 1 or 4.
void vemralzfse_tune_frequencies(uint32_t nstates, uint32_t nsymbols, uint16_t* freqs,
                                 const uint8_t* symbols, size_t count, int interleave, int rounds);
// Exact state bits of coding `symbols` with each of `ntables` (1 or 2) tables.
void vemralzfse_measure_streams(uint32_t nstates, uint32_t nsymbols, const uint16_t* const* tables,
                                int ntables, const uint8_t* symbols, size_t count, int interleave,
                                uint64_t* bits_out);

// ---- Strategies ----

int32_t vemralzfse_hash_encode(vemralzfse_state* s, int32_t hash_bits, int32_t ways,
                               int32_t lazy_steps, uint32_t* positions, uint8_t* tags,
                               uint16_t* cursors);
int32_t vemralzfse_fast_encode(vemralzfse_state* s, int32_t hash_bits, int32_t hash_len,
                               int32_t skip_shift, int32_t max_step, int32_t long_hash,
                               int32_t lazy, uint16_t* short_table, uint16_t* long_table);
