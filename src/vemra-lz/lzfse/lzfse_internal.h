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
inline constexpr uint8_t vemralzfse_l_extra_bits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr int32_t vemralzfse_l_base[20] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                  10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr uint8_t vemralzfse_m_extra_bits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr int32_t vemralzfse_m_base[20] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                  10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
inline constexpr uint8_t vemralzfse_d_extra_bits[64] = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
inline constexpr int32_t vemralzfse_d_base[64] = {
    0,     1,     2,     3,     4,     6,     8,     10,     12,     16,     20,     24,    28,
    36,    44,    52,    60,    76,    92,    108,   124,    156,    188,    220,    252,   316,
    380,   444,   508,   636,   764,   892,   1020,  1276,   1532,   1788,   2044,   2556,  3068,
    3580,  4092,  5116,  6140,  7164,  8188,  10236, 12284,  14332,  16380,  20476,  24572, 28668,
    32764, 40956, 49148, 57340, 65532, 81916, 98300, 114684, 131068, 163836, 196604, 229372};

namespace vemralzfse_tables {
template <int N>
struct SymbolTable {
  uint8_t v[N];
};
// Symbol of every value below N, from the bases of the 20 symbols.
template <int N>
constexpr SymbolTable<N> make_symbols(const int32_t (&base)[20]) {
  SymbolTable<N> t{};
  int sym = 0;
  for (int i = 0; i < N; ++i) {
    while (sym < 19 && i >= base[sym + 1]) ++sym;
    t.v[i] = static_cast<uint8_t>(sym);
  }
  return t;
}
inline constexpr SymbolTable<316> kL = make_symbols<316>(vemralzfse_l_base);
inline constexpr SymbolTable<2360> kM = make_symbols<2360>(vemralzfse_m_base);
}  // namespace vemralzfse_tables

// Symbol of an L value (0..315), an M value (0..2359) and a D value (0..262139).
inline uint32_t vemralzfse_l_symbol(uint32_t l) { return vemralzfse_tables::kL.v[l]; }
inline uint32_t vemralzfse_m_symbol(uint32_t m) { return vemralzfse_tables::kM.v[m]; }
inline uint32_t vemralzfse_d_symbol(uint32_t d) {
  const uint32_t t = d + 4;
  const uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(t));
  return 4 * (k - 2) + ((t >> (k - 2)) & 3);
}

// Length in bits of a normalised frequency in the version-2 header code. Inline: the block
// cost estimates call it once per symbol of every alphabet they weigh.
// A table lookup with the frequency clamped to 24, so that no branch follows the frequencies.
inline uint32_t vemralzfse_freq_code_bits(uint32_t freq) {
  static constexpr uint8_t kBits[25] = {2, 2, 3, 3, 5, 5, 5, 5, 8, 8, 8, 8, 8,
                                        8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 14};
  return kBits[freq < 24 ? freq : 24];
}

// ---- Block writer ----

// Clears pending_step and literal_cursor. Returns 0.
int32_t vemralzfse_init_state(vemralzfse_state* s);

// Splits the step to the limits of the format and appends it to the pending block. 0, or -2 when
// the block is full (nothing of the step is kept then).
int32_t vemralzfse_push_match(vemralzfse_state* s, vemralzfse_step step);

// Appends a step that needs no splitting (length <= 2359, at most 315 literals) when the pending
// block has room for it; false (nothing changed) otherwise. The literals are copied 16 bytes at a
// time, so the input must hold 16 readable bytes behind step.pos.
inline bool vemralzfse_append_simple(vemralzfse_state* s, int64_t pos, int64_t from,
                                     uint32_t length) {
  const uint32_t l = static_cast<uint32_t>(pos - s->literal_cursor);
  if (length > VEMRALZFSE_MAX_M || l > VEMRALZFSE_MAX_L) return false;
  const uint32_t i = s->block_steps;
  if (i + 1 + 8 > VEMRALZFSE_BLOCK_ENTRIES) return false;
  if (s->block_literal_count + l + 16 > VEMRALZFSE_BLOCK_LITERALS) return false;
  s->block_l[i] = l;
  s->block_m[i] = length;
  s->block_d[i] = static_cast<uint32_t>(pos - from);
  const uint8_t* src = s->input + s->literal_cursor;
  uint8_t* dst = s->block_literals + s->block_literal_count;
  for (uint32_t k = 0; k < l; k += 16) __builtin_memcpy(dst + k, src + k, 16);
  s->block_steps = i + 1;
  s->block_literal_count += l;
  s->literal_cursor = pos + length;
  return true;
}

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
// Per-symbol coding pair for states kept offset by nstates (X = x + nstates): the bit count is
// (X + bias) >> 16 and the next X is (X >> bits) + next.
struct vemralzfse_coder {
  int32_t bias;
  int32_t next;
};
void vemralzfse_make_coders(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs,
                            vemralzfse_coder* coders);
// Moves frequency units between the largest symbol and the others while the exact coded size
// (state bits plus header code bits) drops; `interleave` is 1 or 4.
void vemralzfse_tune_frequencies(uint32_t nstates, uint32_t nsymbols, uint16_t* freqs,
                                 const uint8_t* symbols, size_t count, int interleave, int rounds);
// Exact state bits of coding `symbols` with each of `ntables` (1 or 2) tables.
void vemralzfse_measure_streams(uint32_t nstates, uint32_t nsymbols, const uint16_t* const* tables,
                                int ntables, const uint8_t* symbols, size_t count, int interleave,
                                uint64_t* bits_out);

// ---- Match measurement ----

// Length of the common prefix of a and b, knowing the first `known` bytes equal, at most `cap`.
// Reads up to 8 bytes beyond a + cap and b + cap.
inline uint32_t vemralzfse_match_length(const uint8_t* a, const uint8_t* b, uint32_t known,
                                        uint32_t cap) {
  uint32_t i = known;
  while (i + 16 <= cap) {
    uint64_t x0, y0, x1, y1;
    __builtin_memcpy(&x0, a + i, 8);
    __builtin_memcpy(&y0, b + i, 8);
    __builtin_memcpy(&x1, a + i + 8, 8);
    __builtin_memcpy(&y1, b + i + 8, 8);
    if (x0 != y0) return i + (static_cast<uint32_t>(__builtin_ctzll(x0 ^ y0)) >> 3);
    if (x1 != y1) return i + 8 + (static_cast<uint32_t>(__builtin_ctzll(x1 ^ y1)) >> 3);
    i += 16;
  }
  while (i < cap) {
    uint64_t x, y;
    __builtin_memcpy(&x, a + i, 8);
    __builtin_memcpy(&y, b + i, 8);
    if (x != y) {
      i += static_cast<uint32_t>(__builtin_ctzll(x ^ y)) >> 3;
      return i < cap ? i : cap;
    }
    i += 8;
  }
  return cap;
}

inline uint32_t vemralzfse_load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t vemralzfse_load64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// ---- Strategies ----

int32_t vemralzfse_hash_encode(vemralzfse_state* s, int32_t hash_bits, int32_t ways,
                               int32_t lazy_steps, uint32_t* positions, uint8_t* tags,
                               uint16_t* cursors);
int32_t vemralzfse_fast_encode(vemralzfse_state* s, int32_t hash_bits, int32_t hash_len,
                               int32_t skip_shift, int32_t max_step, int32_t long_hash,
                               int32_t lazy, uint16_t* short_table, uint16_t* long_table);
