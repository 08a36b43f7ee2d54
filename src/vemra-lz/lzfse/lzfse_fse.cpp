// FSE helpers of the block writer: normalisation, encoder tables, exact measurement and the
// frequency tuning.
#include <bit>
#include <cstring>

#include "vemra-lz/lzfse/lzfse_internal.h"

void vemralzfse_fse_normalize(uint32_t nstates, uint32_t nsymbols, const uint32_t* counts,
                              uint16_t* freqs) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < nsymbols; ++i) total += counts[i];
  const uint64_t step = total == 0 ? 0 : (uint64_t{1} << 31) / total;
  const int shift = std::countl_zero(nstates) - 1;
  int64_t remaining = nstates;
  uint32_t max_freq = 0;
  uint32_t max_sym = 0;
  for (uint32_t i = 0; i < nsymbols; ++i) {
    uint32_t f = static_cast<uint32_t>((((counts[i] * step) >> shift) + 1) >> 1);
    if (f == 0 && counts[i] != 0) f = 1;
    freqs[i] = static_cast<uint16_t>(f);
    remaining -= f;
    if (f > max_freq) {
      max_freq = f;
      max_sym = i;
    }
  }
  if (-remaining < static_cast<int64_t>(max_freq >> 2)) {
    freqs[max_sym] = static_cast<uint16_t>(freqs[max_sym] + remaining);
    return;
  }
  // Rounding up gave out too many states: take them back, coarsely first.
  int64_t overrun = -remaining;
  for (int sh = 3; sh >= 0 && overrun != 0; --sh) {
    for (uint32_t i = 0; i < nsymbols && overrun != 0; ++i) {
      if (freqs[i] <= 1) continue;
      int64_t give = (freqs[i] - 1) >> sh;
      if (give > overrun) give = overrun;
      freqs[i] = static_cast<uint16_t>(freqs[i] - give);
      overrun -= give;
    }
  }
}

void vemralzfse_fse_encoder_table(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs,
                                  vemralzfse_fse_entry* entries) {
  const int nz = std::countl_zero(nstates);
  int32_t offset = 0;
  for (uint32_t i = 0; i < nsymbols; ++i) {
    const int32_t f = freqs[i];
    if (f == 0) {
      entries[i] = {};
      continue;
    }
    const int k = std::countl_zero(static_cast<uint32_t>(f)) - nz;
    entries[i].k = static_cast<int16_t>(k);
    entries[i].s0 = static_cast<int16_t>((f << k) - static_cast<int32_t>(nstates));
    entries[i].delta = static_cast<int16_t>(offset - f + static_cast<int32_t>(nstates >> k));
    offset += f;
  }
}

namespace {

// Per-symbol coding pair for states kept offset by nstates (X = x + nstates): the bit count is
// (X + bias) >> 16 and the next X is (X >> bits) + next.
struct Coder {
  int32_t bias;
  int32_t next;
};

void make_coders(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs, Coder* coders) {
  vemralzfse_fse_entry e[256];
  vemralzfse_fse_encoder_table(nstates, nsymbols, freqs, e);
  const int32_t n = static_cast<int32_t>(nstates);
  for (uint32_t i = 0; i < nsymbols; ++i) {
    coders[i].bias = (int32_t{e[i].k} << 16) - e[i].s0 - n;
    // delta = o - f + (n >> k), so the next state is o - f + ((x + n) >> bits), offset by n.
    coders[i].next = e[i].delta - (n >> e[i].k) + n;
  }
}

}  // namespace

void vemralzfse_measure_streams(uint32_t nstates, uint32_t nsymbols, const uint16_t* const* tables,
                                int ntables, const uint8_t* symbols, size_t count, int interleave,
                                uint64_t* bits_out) {
  Coder c[2][256];
  for (int t = 0; t < ntables; ++t) make_coders(nstates, nsymbols, tables[t], c[t]);
  for (int t = 0; t < ntables; ++t) {
    int32_t x[4] = {int32_t(nstates), int32_t(nstates), int32_t(nstates), int32_t(nstates)};
    uint64_t bits = 0;
    const Coder* ct = c[t];
    if (interleave == 4) {
      for (size_t i = count; i-- > 0;) {
        int32_t& s = x[i & 3];
        const Coder& k = ct[symbols[i]];
        const int32_t nb = (s + k.bias) >> 16;
        bits += static_cast<uint32_t>(nb);
        s = (s >> nb) + k.next;
      }
    } else {
      int32_t s = x[0];
      for (size_t i = count; i-- > 0;) {
        const Coder& k = ct[symbols[i]];
        const int32_t nb = (s + k.bias) >> 16;
        bits += static_cast<uint32_t>(nb);
        s = (s >> nb) + k.next;
      }
    }
    bits_out[t] = bits;
  }
}

void vemralzfse_tune_frequencies(uint32_t nstates, uint32_t nsymbols, uint16_t* freqs,
                                 const uint8_t* symbols, size_t count, int interleave, int rounds) {
  uint32_t partner = 0;
  uint32_t used = 0;
  for (uint32_t i = 0; i < nsymbols; ++i) {
    if (freqs[i] > freqs[partner]) partner = i;
    if (freqs[i] > 0) ++used;
  }
  if (used < 2) return;
  uint64_t measured[2];
  const uint16_t* cur[1] = {freqs};
  vemralzfse_measure_streams(nstates, nsymbols, cur, 1, symbols, count, interleave, measured);
  int64_t p = static_cast<int64_t>(measured[0]);
  int32_t memo[256][2];
  std::memset(memo, 0, sizeof(memo));
  uint16_t down[256];
  uint16_t up[256];
  for (int round = 0; round < rounds; ++round) {
    bool changed = false;
    for (uint32_t k = 0; k < nsymbols; ++k) {
      if (k == partner) continue;
      const uint32_t f = freqs[k];
      if (f < 2) continue;
      const uint32_t g = freqs[partner];
      const bool try_down = !(round > 0 && memo[k][0] > 8);
      const bool try_up = g >= 2 && !(round > 0 && memo[k][1] > 8);
      if (!try_down && !try_up) continue;
      const uint16_t* tables[2];
      int n = 0;
      int64_t saving[2] = {0, 0};
      int which[2] = {0, 0};  // 0 down, 1 up
      if (try_down) {
        std::memcpy(down, freqs, nsymbols * sizeof(uint16_t));
        down[k] = static_cast<uint16_t>(f - 1);
        down[partner] = static_cast<uint16_t>(g + 1);
        saving[n] = int64_t{vemralzfse_freq_code_bits(f)} + vemralzfse_freq_code_bits(g) -
                    vemralzfse_freq_code_bits(f - 1) - vemralzfse_freq_code_bits(g + 1);
        which[n] = 0;
        tables[n++] = down;
      }
      if (try_up) {
        std::memcpy(up, freqs, nsymbols * sizeof(uint16_t));
        up[k] = static_cast<uint16_t>(f + 1);
        up[partner] = static_cast<uint16_t>(g - 1);
        saving[n] = int64_t{vemralzfse_freq_code_bits(f)} + vemralzfse_freq_code_bits(g) -
                    vemralzfse_freq_code_bits(f + 1) - vemralzfse_freq_code_bits(g - 1);
        which[n] = 1;
        tables[n++] = up;
      }
      vemralzfse_measure_streams(nstates, nsymbols, tables, n, symbols, count, interleave,
                                 measured);
      int64_t v[2];
      for (int i = 0; i < n; ++i) {
        v[i] = static_cast<int64_t>(measured[i]) - saving[i];
        memo[k][which[i]] = static_cast<int32_t>(v[i] - p);
      }
      int take = -1;
      if (n == 1) {
        if (v[0] < p) take = 0;
      } else if (v[1] < p && v[1] < v[0]) {
        take = 1;
      } else if (v[0] < p) {
        take = 0;
      }
      if (take < 0) continue;
      std::memcpy(freqs, tables[take], nsymbols * sizeof(uint16_t));
      p = static_cast<int64_t>(measured[take]);
      changed = true;
    }
    if (!changed) break;
  }
}
