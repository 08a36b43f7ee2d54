// Block writer: collects steps into the pending block and writes it as one "bvx2" block with
// four FSE-coded streams.
#include <cstring>

#include "vemra-lz/lzfse/lzfse_internal.h"
#include "vemra-lz/lzfse/lzfse_tuning.h"

namespace {

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Appends one entry; false (nothing changed) when the pending block cannot take it.
inline bool add_entry(vemralzfse_state* s, uint32_t l, uint32_t m, uint32_t d) {
  if (s->block_steps + 1 + 8 > VEMRALZFSE_BLOCK_ENTRIES) return false;
  if (s->block_literal_count + l + 16 > VEMRALZFSE_BLOCK_LITERALS) return false;
  const uint32_t i = s->block_steps;
  s->block_l[i] = l;
  s->block_m[i] = m;
  s->block_d[i] = d;
  const uint8_t* src = s->input + s->literal_cursor;
  uint8_t* dst = s->block_literals + s->block_literal_count;
  if (s->literal_cursor + l + 16 <= s->input_size) {
    for (uint32_t k = 0; k < l; k += 16) std::memcpy(dst + k, src + k, 16);
  } else {
    std::memcpy(dst, src, l);
  }
  s->block_steps = i + 1;
  s->block_literal_count += l;
  s->literal_cursor += l + m;
  return true;
}

// 64-bit bit accumulator written forward, least significant bit first.
struct BitWriter {
  uint64_t accum = 0;
  uint32_t nbits = 0;
  uint8_t* ptr;

  inline void put(uint64_t value, uint32_t n) {
    accum |= value << nbits;
    nbits += n;
  }
  // Stores the whole bytes collected (writes 8 bytes at ptr).
  inline void flush() {
    store64(ptr, accum);
    const uint32_t bytes = nbits >> 3;
    ptr += bytes;
    accum = bytes == 8 ? 0 : accum >> (bytes * 8);
    nbits &= 7;
  }
  // Writes the last partial byte; answers the final bits value (-7..0).
  inline int32_t close() {
    store64(ptr, accum);
    const uint32_t bytes = (nbits + 7) >> 3;
    ptr += bytes;
    return static_cast<int32_t>(nbits) - static_cast<int32_t>(bytes * 8);
  }
};

using Coder = vemralzfse_coder;

inline void encode(BitWriter& w, int32_t& x, const Coder& c) {
  const int32_t nb = (x + c.bias) >> 16;
  w.put(static_cast<uint64_t>(x) & ((uint64_t{1} << nb) - 1), static_cast<uint32_t>(nb));
  x = (x >> nb) + c.next;
}

struct Header {
  uint32_t raw_bytes;
  uint32_t literal_count;
  uint32_t entry_count;
  uint32_t literal_payload;
  uint32_t lmd_payload;
  int32_t literal_bits;
  uint16_t literal_state[4];
  int32_t lmd_bits;
  uint16_t l_state, m_state, d_state;
  uint16_t l_freq[20];
  uint16_t m_freq[20];
  uint16_t d_freq[64];
  uint16_t lit_freq[256];
};

// Frequency code of the version-2 header: value and bit length.
inline uint32_t freq_code(uint32_t f, uint32_t* bits) {
  if (f < 2) {
    *bits = 2;
    return f << 1;
  }
  if (f < 4) {
    *bits = 3;
    return ((f - 2) << 2) | 1;
  }
  if (f < 8) {
    *bits = 5;
    return ((f - 4) << 3) | 3;
  }
  if (f < 24) {
    *bits = 8;
    return ((f - 8) << 4) | 7;
  }
  *bits = 14;
  return ((f - 24) << 4) | 15;
}

// Writes the 360 frequency codes at p; answers the bytes written.
uint32_t write_freqs(const Header& h, uint8_t* p) {
  uint8_t* const start = p;
  uint64_t accum = 0;
  uint32_t nbits = 0;
  auto put_table = [&](const uint16_t* t, int n) {
    for (int i = 0; i < n; ++i) {
      uint32_t b;
      const uint32_t code = freq_code(t[i], &b);
      accum |= uint64_t{code} << nbits;
      nbits += b;
      while (nbits >= 8) {
        *p++ = static_cast<uint8_t>(accum);
        accum >>= 8;
        nbits -= 8;
      }
    }
  };
  put_table(h.l_freq, 20);
  put_table(h.m_freq, 20);
  put_table(h.d_freq, 64);
  put_table(h.lit_freq, 256);
  if (nbits > 0) *p++ = static_cast<uint8_t>(accum);
  return static_cast<uint32_t>(p - start);
}

}  // namespace

int32_t vemralzfse_init_state(vemralzfse_state* s) {
  s->pending_step = {};
  s->literal_cursor = 0;
  return 0;
}

int32_t vemralzfse_push_match(vemralzfse_state* s, vemralzfse_step step) {
  uint32_t l = static_cast<uint32_t>(step.pos - s->literal_cursor);
  uint32_t m = static_cast<uint32_t>(step.length);
  const uint32_t d = static_cast<uint32_t>(step.pos - step.from);
  const uint32_t saved_steps = s->block_steps;
  const uint32_t saved_literals = s->block_literal_count;
  const int64_t saved_cursor = s->literal_cursor;
  bool ok = true;
  while (ok && l > VEMRALZFSE_MAX_L) {
    ok = add_entry(s, VEMRALZFSE_MAX_L, 0, 1);
    l -= VEMRALZFSE_MAX_L;
  }
  while (ok && m > VEMRALZFSE_MAX_M) {
    ok = add_entry(s, l, VEMRALZFSE_MAX_M, d);
    l = 0;
    m -= VEMRALZFSE_MAX_M;
  }
  if (ok && (l != 0 || m != 0)) ok = add_entry(s, l, m, d);
  if (ok) return 0;
  s->block_steps = saved_steps;
  s->block_literal_count = saved_literals;
  s->literal_cursor = saved_cursor;
  return -2;
}

int32_t vemralzfse_push_or_emit(vemralzfse_state* s, vemralzfse_step step) {
  if (vemralzfse_push_match(s, step) == 0) return 0;
  if (vemralzfse_emit_block(s) != 0) return -2;
  return vemralzfse_push_match(s, step) == 0 ? 0 : -2;
}

int32_t vemralzfse_emit_block(vemralzfse_state* s) {
  const uint32_t n_entries = s->block_steps;
  const uint32_t saved_literals = s->block_literal_count;
  if (n_entries == 0 && saved_literals == 0) return 0;
  uint8_t* const block = s->out;
  if (s->out_end - block < static_cast<ptrdiff_t>(VEMRALZFSE_BLOCK_HEADER_ROOM)) return -2;

  uint32_t n_lit = saved_literals;
  while (n_lit & 3) s->block_literals[n_lit++] = 0;
  const uint8_t* const lit = s->block_literals;

  // Symbol counts; D values equal to the previous entry's are coded as the repeat value 0.
  uint32_t l_count[20] = {};
  uint32_t m_count[20] = {};
  uint32_t d_count[64] = {};
  uint32_t lit_count[4][256] = {};
  uint32_t raw = 0;
  uint32_t prev_d = 0;
  for (uint32_t i = 0; i < n_entries; ++i) {
    const uint32_t l = s->block_l[i];
    const uint32_t m = s->block_m[i];
    const uint32_t d = s->block_d[i];
    raw += l + m;
    ++l_count[vemralzfse_l_symbol(l)];
    ++m_count[vemralzfse_m_symbol(m)];
    ++d_count[vemralzfse_d_symbol(d == prev_d ? 0 : d)];
    prev_d = d;
  }
  for (uint32_t i = 0; i < n_lit; i += 4) {
    ++lit_count[0][lit[i]];
    ++lit_count[1][lit[i + 1]];
    ++lit_count[2][lit[i + 2]];
    ++lit_count[3][lit[i + 3]];
  }
  for (int b = 0; b < 256; ++b)
    lit_count[0][b] += lit_count[1][b] + lit_count[2][b] + lit_count[3][b];

  Header h{};
  h.raw_bytes = raw;
  h.literal_count = n_lit;
  h.entry_count = n_entries;
  vemralzfse_fse_normalize(VEMRALZFSE_L_STATES, 20, l_count, h.l_freq);
  vemralzfse_fse_normalize(VEMRALZFSE_M_STATES, 20, m_count, h.m_freq);
  vemralzfse_fse_normalize(VEMRALZFSE_D_STATES, 64, d_count, h.d_freq);
  vemralzfse_fse_normalize(VEMRALZFSE_LIT_STATES, 256, lit_count[0], h.lit_freq);

  int32_t rounds = 0;
  uint8_t* sym = nullptr;
  if (vemralzfse_tuning_of(s, &rounds, &sym) && rounds > 0) {
    uint8_t* const ls = sym;
    uint8_t* const ms = sym + VEMRALZFSE_BLOCK_ENTRIES;
    uint8_t* const ds = sym + 2 * VEMRALZFSE_BLOCK_ENTRIES;
    prev_d = 0;
    for (uint32_t i = 0; i < n_entries; ++i) {
      const uint32_t d = s->block_d[i];
      ls[i] = static_cast<uint8_t>(vemralzfse_l_symbol(s->block_l[i]));
      ms[i] = static_cast<uint8_t>(vemralzfse_m_symbol(s->block_m[i]));
      ds[i] = static_cast<uint8_t>(vemralzfse_d_symbol(d == prev_d ? 0 : d));
      prev_d = d;
    }
    vemralzfse_tune_frequencies(VEMRALZFSE_L_STATES, 20, h.l_freq, ls, n_entries, 1, rounds);
    vemralzfse_tune_frequencies(VEMRALZFSE_M_STATES, 20, h.m_freq, ms, n_entries, 1, rounds);
    vemralzfse_tune_frequencies(VEMRALZFSE_D_STATES, 64, h.d_freq, ds, n_entries, 1, rounds);
    vemralzfse_tune_frequencies(VEMRALZFSE_LIT_STATES, 256, h.lit_freq, lit, n_lit, 4, rounds);
  }

  const uint32_t header_size = 32 + write_freqs(h, block + 32);
  uint8_t* const end = s->out_end;
  auto fail = [&]() {
    s->block_literal_count = saved_literals;
    return -2;
  };

  // Literal stream, last literal first, four interleaved states.
  {
    Coder c[256];
    vemralzfse_make_coders(VEMRALZFSE_LIT_STATES, 256, h.lit_freq, c);
    BitWriter w;
    w.ptr = block + header_size;
    const bool checked = end - w.ptr < static_cast<ptrdiff_t>(uint64_t{n_lit} * 10 / 8 + 16);
    constexpr int32_t n = VEMRALZFSE_LIT_STATES;
    int32_t x0 = n, x1 = n, x2 = n, x3 = n;
    for (uint32_t i = n_lit; i > 0;) {
      i -= 4;
      if (checked && end - w.ptr < 16) return fail();
      encode(w, x3, c[lit[i + 3]]);
      encode(w, x2, c[lit[i + 2]]);
      encode(w, x1, c[lit[i + 1]]);
      encode(w, x0, c[lit[i]]);
      w.flush();
    }
    if (end - w.ptr < 8) return fail();
    uint8_t* const start = block + header_size;
    h.literal_bits = w.close();
    h.literal_payload = static_cast<uint32_t>(w.ptr - start);
    h.literal_state[0] = static_cast<uint16_t>(x0 - n);
    h.literal_state[1] = static_cast<uint16_t>(x1 - n);
    h.literal_state[2] = static_cast<uint16_t>(x2 - n);
    h.literal_state[3] = static_cast<uint16_t>(x3 - n);
    s->out = w.ptr;
  }

  // L/M/D stream, last entry first.
  {
    uint8_t* const start = s->out;
    if (end - start < 8) {
      s->out = block;
      return fail();
    }
    store64(start, 0);
    Coder lc[20], mc[20], dc[64];
    vemralzfse_make_coders(VEMRALZFSE_L_STATES, 20, h.l_freq, lc);
    vemralzfse_make_coders(VEMRALZFSE_M_STATES, 20, h.m_freq, mc);
    vemralzfse_make_coders(VEMRALZFSE_D_STATES, 64, h.d_freq, dc);
    BitWriter w;
    w.ptr = start + 8;
    const bool checked = end - w.ptr < static_cast<ptrdiff_t>(uint64_t{n_entries} * 7 + 16);
    int32_t xl = VEMRALZFSE_L_STATES, xm = VEMRALZFSE_M_STATES, xd = VEMRALZFSE_D_STATES;
    // A D equal to the previous entry's (block_d[i - 1]) is coded as the repeat value 0.
    for (uint32_t i = n_entries; i > 0;) {
      --i;
      if (checked && end - w.ptr < 16) {
        s->out = block;
        return fail();
      }
      const uint32_t l = s->block_l[i];
      const uint32_t m = s->block_m[i];
      const uint32_t draw = s->block_d[i];
      const uint32_t d = (i > 0 ? s->block_d[i - 1] : 0) == draw ? 0 : draw;
      const uint32_t dsym = vemralzfse_d_symbol(d);
      const uint32_t msym = vemralzfse_m_symbol(m);
      const uint32_t lsym = vemralzfse_l_symbol(l);
      w.put(d - static_cast<uint32_t>(vemralzfse_d_base[dsym]), vemralzfse_d_extra_bits[dsym]);
      encode(w, xd, dc[dsym]);
      w.put(m - static_cast<uint32_t>(vemralzfse_m_base[msym]), vemralzfse_m_extra_bits[msym]);
      encode(w, xm, mc[msym]);
      w.put(l - static_cast<uint32_t>(vemralzfse_l_base[lsym]), vemralzfse_l_extra_bits[lsym]);
      encode(w, xl, lc[lsym]);
      w.flush();
    }
    if (end - w.ptr < 8) {
      s->out = block;
      return fail();
    }
    h.lmd_bits = w.close();
    h.lmd_payload = static_cast<uint32_t>(w.ptr - start);
    h.l_state = static_cast<uint16_t>(xl - VEMRALZFSE_L_STATES);
    h.m_state = static_cast<uint16_t>(xm - VEMRALZFSE_M_STATES);
    h.d_state = static_cast<uint16_t>(xd - VEMRALZFSE_D_STATES);
    s->out = w.ptr;
  }

  std::memcpy(block, "bvx2", 4);
  store32(block + 4, h.raw_bytes);
  store64(block + 8, uint64_t{h.literal_count} | uint64_t{h.literal_payload} << 20 |
                         uint64_t{h.entry_count} << 40 | uint64_t(h.literal_bits + 7) << 60);
  store64(block + 16, uint64_t{h.literal_state[0]} | uint64_t{h.literal_state[1]} << 10 |
                          uint64_t{h.literal_state[2]} << 20 | uint64_t{h.literal_state[3]} << 30 |
                          uint64_t{h.lmd_payload} << 40 | uint64_t(h.lmd_bits + 7) << 60);
  store64(block + 24, uint64_t{header_size} | uint64_t{h.l_state} << 32 |
                          uint64_t{h.m_state} << 42 | uint64_t{h.d_state} << 52);
  s->block_steps = 0;
  s->block_literal_count = 0;
  return 0;
}

int32_t vemralzfse_finish(vemralzfse_state* s) {
  if (s->pending_step.length != 0) {
    if (vemralzfse_push_or_emit(s, s->pending_step) != 0) return -2;
    s->pending_step = {};
  }
  if (s->literal_cursor < s->input_size) {
    const vemralzfse_step tail{s->input_size, s->input_size - 1, 0};
    if (vemralzfse_push_or_emit(s, tail) != 0) return -2;
  }
  if (vemralzfse_emit_block(s) != 0) return -2;
  if (s->out_end - s->out < 4) return -2;
  std::memcpy(s->out, "bvx$", 4);
  s->out += 4;
  return 0;
}
