// FSE helpers of the block writer: normalisation, encoder tables, exact measurement and the
// frequency tuning.
#include <bit>
#include <cstring>

#include "vemra-lz/isa/intrinsics.h"
#include "vemra-lz/isa/vector_isa.h"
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
  // Four symbols a step in 64-bit lanes: a count is at most the total and the step at most 2^31
  // over the total, so their product is at most 2^31 and one 32 x 32-bit multiply gives it.
  uint32_t i = 0;
  if (nsymbols >= 4) {
    const __m256i step_v = _mm256_set1_epi64x(static_cast<int64_t>(step));
    const __m128i shift_v = _mm_cvtsi32_si128(shift);
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    __m256i sum = _mm256_setzero_si256();
    __m128i top = _mm_setzero_si128();
    for (; i + 4 <= nsymbols; i += 4) {
      const __m256i c =
          _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + i)));
      __m256i f = _mm256_srli_epi64(
          _mm256_add_epi64(_mm256_srl_epi64(_mm256_mul_epu32(c, step_v), shift_v), one), 1);
      // A present symbol keeps at least one state.
      const __m256i zero = _mm256_setzero_si256();
      f = _mm256_sub_epi64(
          f, _mm256_andnot_si256(_mm256_cmpeq_epi64(c, zero), _mm256_cmpeq_epi64(f, zero)));
      sum = _mm256_add_epi64(sum, f);
      const __m128i f32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(f, low_halves));
      top = _mm_max_epu32(top, f32);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(freqs + i), _mm_packus_epi32(f32, f32));
    }
    const __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    remaining -= _mm_cvtsi128_si64(s2) + _mm_extract_epi64(s2, 1);
    top = _mm_max_epu32(top, _mm_shuffle_epi32(top, 0x4E));
    top = _mm_max_epu32(top, _mm_shuffle_epi32(top, 0xB1));
    max_freq = static_cast<uint32_t>(_mm_cvtsi128_si32(top));
    // The first symbol holding the largest share, as a scan that keeps the first of equal ones.
    if (max_freq != 0) {
      while (freqs[max_sym] != max_freq) ++max_sym;
    }
  }
  for (; i < nsymbols; ++i) {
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

void vemralzfse_make_coders(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs,
                            vemralzfse_coder* coders) {
  vemralzfse_fse_entry e[256];
  vemralzfse_fse_encoder_table(nstates, nsymbols, freqs, e);
  const int32_t n = static_cast<int32_t>(nstates);
  for (uint32_t i = 0; i < nsymbols; ++i) {
    coders[i].bias = (int32_t{e[i].k} << 16) - e[i].s0 - n;
    // delta = o - f + (n >> k), so the next state is o - f + ((x + n) >> bits), offset by n.
    coders[i].next = e[i].delta - (n >> e[i].k) + n;
  }
}

namespace {

// Calls step(state, symbol) for every symbol, last first, symbol i with state i % L (L is 1 or
// 4), so the partial group at the top comes first: the order the encoder writes them in.
template <int L, class Step>
__attribute__((always_inline)) inline void visit_last_first(const uint8_t* symbols, size_t count,
                                                            Step& step) {
  size_t i = count - count % L;
  if constexpr (L == 4) {
    const size_t r = count % 4;
    if (r > 2) step(2, symbols[i + 2]);
    if (r > 1) step(1, symbols[i + 1]);
    if (r > 0) step(0, symbols[i]);
  }
  while (i >= L) {
    i -= L;
    if constexpr (L == 4) {
      step(3, symbols[i + 3]);
      step(2, symbols[i + 2]);
      step(1, symbols[i + 1]);
    }
    step(0, symbols[i]);
  }
}

// T tables (1 or 2) over L interleaved states (1 or 4) in one pass. The chains of the tables and
// of the lanes are independent, so the processor overlaps them, and with the lanes known at
// compile time every state stays in a register.
template <int T, int L>
void measure_pass(const vemralzfse_coder (*c)[256], int32_t n, const uint8_t* symbols, size_t count,
                  uint64_t* bits_out) {
  int32_t s[T][L];
  uint64_t bits[T];
  for (int t = 0; t < T; ++t) {
    bits[t] = 0;
    for (int l = 0; l < L; ++l) s[t][l] = n;
  }
  auto step = [&](int l, uint8_t v) __attribute__((always_inline)) {
    for (int t = 0; t < T; ++t) {
      const vemralzfse_coder k = c[t][v];
      const int32_t nb = (s[t][l] + k.bias) >> 16;
      bits[t] += static_cast<uint32_t>(nb);
      s[t][l] = (s[t][l] >> nb) + k.next;
    }
  };
  visit_last_first<L>(symbols, count, step);
  for (int t = 0; t < T; ++t) bits_out[t] = bits[t];
}

}  // namespace

void vemralzfse_measure_streams(uint32_t nstates, uint32_t nsymbols, const uint16_t* const* tables,
                                int ntables, const uint8_t* symbols, size_t count, int interleave,
                                uint64_t* bits_out) {
  vemralzfse_coder c[2][256];
  for (int t = 0; t < ntables; ++t) vemralzfse_make_coders(nstates, nsymbols, tables[t], c[t]);
  const int32_t n = static_cast<int32_t>(nstates);
  if (interleave == 4) {
    if (ntables == 2)
      measure_pass<2, 4>(c, n, symbols, count, bits_out);
    else
      measure_pass<1, 4>(c, n, symbols, count, bits_out);
  } else if (ntables == 2) {
    measure_pass<2, 1>(c, n, symbols, count, bits_out);
  } else {
    measure_pass<1, 1>(c, n, symbols, count, bits_out);
  }
}

namespace {

constexpr int kLanes = 8;

// Coders of eight tables, symbol-major, so that one load gives a symbol's coder in all eight.
struct LaneCoders {
  alignas(32) int32_t bias[256][kLanes];
  alignas(32) int32_t next[256][kLanes];
};

// The coder of vemralzfse_make_coders, folded: with k = clz(f) - clz(n) and o the sum of the
// frequencies before the symbol, bias = (k << Shift) - (f << k) and next = o - f + n; an absent
// symbol has bias -n and next n. Shift is 16 for 32-bit lanes and 11 for 16-bit ones (states stay
// below 2n <= 2048).
template <int Shift = 16, class T>
inline void coder_of(uint32_t nstates, int32_t f, int32_t offset, T* bias, T* next) {
  const int32_t n = static_cast<int32_t>(nstates);
  const int k = std::countl_zero(static_cast<uint32_t>(f)) - std::countl_zero(nstates);
  *bias = static_cast<T>(f == 0 ? -n : (k << Shift) - (f << k));
  *next = static_cast<T>(f == 0 ? n : offset - f + n);
}

// The two coders each trial lane t changes: symbol ks[t] gains dk[t] units, taken from the partner.
template <int W, int Shift = 16, class T>
void set_trial_coders(uint32_t nstates, const uint16_t* freqs, uint32_t partner, const int32_t* ks,
                      const int32_t* dk, const int32_t* offset, T (*bias)[W], T (*next)[W]) {
  for (int t = 0; t < W; ++t) {
    if (dk[t] == 0) continue;
    const uint32_t k = static_cast<uint32_t>(ks[t]);
    coder_of<Shift>(nstates, freqs[k] + dk[t], offset[k] - (k > partner ? dk[t] : 0), &bias[k][t],
                    &next[k][t]);
    coder_of<Shift>(nstates, freqs[partner] - dk[t], offset[partner] + (partner > k ? dk[t] : 0),
                    &bias[partner][t], &next[partner][t]);
  }
}

// The coders of `freqs` changed in lane t by moving dk[t] (-1, 0 or 1) units to symbol ks[t]
// from `partner`. Only the two symbols' own coders change, and the offsets of the symbols
// above one of them move by one; so every lane starts from the shared coders.
void build_lanes(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs, uint32_t partner,
                 const int32_t* ks, const int32_t* dk, LaneCoders& c) {
  int32_t offset[256];
  int32_t sum = 0;
  const __m256i k_v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks));
  const __m256i dk_v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dk));
  const __m256i dp_v = _mm256_sub_epi32(_mm256_setzero_si256(), dk_v);
  for (uint32_t v = 0; v < nsymbols; ++v) {
    const int32_t f = freqs[v];
    offset[v] = sum;
    // An absent symbol is not in the stream and no trial moves units to it: its coder is never
    // read.
    if (f == 0) continue;
    int32_t bias, next;
    coder_of(nstates, f, sum, &bias, &next);
    sum += f;
    // Above symbol ks[t] the offsets move by dk[t], above the partner by -dk[t].
    __m256i shift = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(v)), k_v), dk_v);
    if (v > partner) shift = _mm256_add_epi32(shift, dp_v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c.bias[v]), _mm256_set1_epi32(bias));
    _mm256_store_si256(reinterpret_cast<__m256i*>(c.next[v]),
                       _mm256_add_epi32(_mm256_set1_epi32(next), shift));
  }
  set_trial_coders<kLanes>(nstates, freqs, partner, ks, dk, offset, c.bias, c.next);
}

// Exact state bits of coding `symbols` with the eight tables of `c`, one per 32-bit lane; the
// first `ntables` answers are stored. Every lane runs the chain of measure_pass<1, L> for its own
// table.
template <int L>
void measure_lanes(uint32_t nstates, const LaneCoders& c, int ntables, const uint8_t* symbols,
                   size_t count, uint64_t* bits_out) {
  const auto& bias = c.bias;
  const auto& next = c.next;
  const __m256i n = _mm256_set1_epi32(static_cast<int32_t>(nstates));
  __m256i s[L];
  for (int l = 0; l < L; ++l) s[l] = n;
  // One sum for all the interleaved states: a separate sum per state costs a register copy per
  // symbol. Lane sums stay far below 2^32: at most 65536 symbols of at most 16 bits each.
  __m256i total = _mm256_setzero_si256();
  auto step = [&](int l, uint8_t v) __attribute__((always_inline)) {
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias[v]));
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(next[v]));
    const __m256i nb = _mm256_srai_epi32(_mm256_add_epi32(s[l], b), 16);
    total = _mm256_add_epi32(total, nb);
    // States stay in [n, 2n), so the logical shift equals the scalar arithmetic one.
    s[l] = _mm256_add_epi32(_mm256_srlv_epi32(s[l], nb), x);
  };
  visit_last_first<L>(symbols, count, step);
  alignas(32) uint32_t out[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), total);
  for (int t = 0; t < ntables; ++t) bits_out[t] = out[t];
}

// measure_lanes with the stream cut into S stretches whose state chains run side by side, as
// measure_split does below for the sixteen-bit lanes: every stretch below the top one starts from
// a guessed state, its first groups are coded again from the true states the stretch above ends
// with, and where both chains then hold the same states the rest of the guessed chain is the true
// one. The 32-bit sums need no widening.
template <int L, int S>
void measure_split_lanes(uint32_t nstates, const LaneCoders& c, int ntables, const uint8_t* symbols,
                         size_t count, uint64_t* bits_out) {
  constexpr size_t kAgain = 16;  // groups coded again from the true states
  const __m256i n = _mm256_set1_epi32(static_cast<int32_t>(nstates));
  const size_t groups = count / L;
  const size_t len = groups / S;  // groups of every stretch but the top one, which takes the rest
  __m256i s[S][L], total[S];
  for (int j = 0; j < S; ++j) {
    for (int l = 0; l < L; ++l) s[j][l] = n;
    total[j] = _mm256_setzero_si256();
  }
  auto step = [&](__m256i & x, __m256i & sum, uint8_t v) __attribute__((always_inline)) {
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.bias[v]));
    const __m256i nx = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.next[v]));
    const __m256i nb = _mm256_srai_epi32(_mm256_add_epi32(x, b), 16);
    sum = _mm256_add_epi32(sum, nb);
    x = _mm256_add_epi32(_mm256_srlv_epi32(x, nb), nx);
  };
  auto group = [&](__m256i * x, __m256i & sum, size_t g) __attribute__((always_inline)) {
    const uint8_t* p = symbols + L * g;
    for (int l = L - 1; l >= 0; --l) step(x[l], sum, p[l]);
  };
  // Stretch j covers groups [top[j] - len, top[j]); stretch 0 also the partial group above.
  size_t top[S];
  top[0] = groups;
  for (int j = 1; j < S; ++j) top[j] = static_cast<size_t>(S - j) * len;
  if constexpr (L == 4) {
    const size_t r = count % 4;
    if (r > 2) step(s[0][2], total[0], symbols[4 * groups + 2]);
    if (r > 1) step(s[0][1], total[0], symbols[4 * groups + 1]);
    if (r > 0) step(s[0][0], total[0], symbols[4 * groups]);
  }
  // The guessed chains' states before each of their first kAgain groups, and after them.
  __m256i seen[S - 1][kAgain + 1][L];
  size_t at = 0;  // groups every stretch has coded
  for (; at < kAgain; ++at) {
    for (int j = 1; j < S; ++j) {
      for (int l = 0; l < L; ++l) seen[j - 1][at][l] = s[j][l];
    }
    for (int j = 0; j < S; ++j) group(s[j], total[j], top[j] - 1 - at);
  }
  for (int j = 1; j < S; ++j) {
    for (int l = 0; l < L; ++l) seen[j - 1][kAgain][l] = s[j][l];
  }
  for (; at < len; ++at) {
    for (int j = 0; j < S; ++j) group(s[j], total[j], top[j] - 1 - at);
  }
  for (size_t g = top[0] - len; g > top[1];) group(s[0], total[0], --g);
  // Stretch by stretch downwards: x holds the true states at the top of stretch j.
  __m256i x[L];
  for (int l = 0; l < L; ++l) x[l] = s[0][l];
  __m256i sum = total[0];
  for (int j = 1; j < S; ++j) {
    __m256i again = _mm256_setzero_si256(), guessed = _mm256_setzero_si256();
    for (size_t a = 0; a < kAgain; ++a) {
      const uint8_t* p = symbols + L * (top[j] - 1 - a);
      for (int l = L - 1; l >= 0; --l) {
        const uint8_t v = p[l];
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.bias[v]));
        const __m256i nx = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.next[v]));
        const __m256i nb = _mm256_srai_epi32(_mm256_add_epi32(x[l], b), 16);
        again = _mm256_add_epi32(again, nb);
        guessed = _mm256_add_epi32(guessed,
                                   _mm256_srai_epi32(_mm256_add_epi32(seen[j - 1][a][l], b), 16));
        x[l] = _mm256_add_epi32(_mm256_srlv_epi32(x[l], nb), nx);
      }
    }
    __m256i differ = _mm256_setzero_si256();
    for (int l = 0; l < L; ++l) {
      differ = _mm256_or_si256(differ, _mm256_xor_si256(x[l], seen[j - 1][kAgain][l]));
    }
    sum = _mm256_add_epi32(sum, again);
    if (_mm256_testz_si256(differ, differ)) {
      sum = _mm256_sub_epi32(_mm256_add_epi32(sum, total[j]), guessed);
      for (int l = 0; l < L; ++l) x[l] = s[j][l];
    } else {
      for (size_t g = top[j] - kAgain; g > top[j] - len;) group(x, sum, --g);
    }
  }
  alignas(32) uint32_t out[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), sum);
  for (int t = 0; t < ntables; ++t) bits_out[t] = out[t];
}

// One symbol's trial: its frequency one lower and/or one higher, the partner making up.
struct Trial {
  uint32_t k;
  int n;
  int which[2];  // 0 down, 1 up
  int64_t saving[2];
};

// The tuning over W measuring lanes: measure(partner, ks, dk, ntables, out) gives the state bits
// of the tables that move dk[t] units to symbol ks[t] from the partner.
template <int W, class Measure>
void tune(uint32_t nsymbols, uint16_t* freqs, int rounds, const Measure& measure) {
  uint32_t partner = 0;
  uint32_t used = 0;
  for (uint32_t i = 0; i < nsymbols; ++i) {
    if (freqs[i] > freqs[partner]) partner = i;
    if (freqs[i] > 0) ++used;
  }
  if (used < 2) return;
  int32_t ks[W];
  int32_t dk[W];
  uint64_t measured[W];
  // The bits of the frequencies as they are: measured in the last lane of the first batch, which
  // takes one symbol fewer (the order of judging does not depend on the batches).
  int64_t p = -1;
  int32_t memo[256][2];
  std::memset(memo, 0, sizeof(memo));
  // Trials of up to W / 2 symbols are measured together against the same frequencies. Each is
  // then judged in symbol order, exactly as if measured alone; once one is taken the frequencies
  // have changed, so the trials behind it are dropped and measured again.
  Trial batch[W / 2];
  for (int round = 0; round < rounds; ++round) {
    bool changed = false;
    uint32_t k = 0;
    while (k < nsymbols) {
      int nb = 0, ntables = 0;
      for (int t = 0; t < W; ++t) ks[t] = dk[t] = 0;
      uint32_t scan = k;
      const int most = p < 0 ? W / 2 - 1 : W / 2;
      for (; scan < nsymbols && nb < most; ++scan) {
        if (scan == partner) continue;
        const uint32_t f = freqs[scan];
        if (f < 2) continue;
        const uint32_t g = freqs[partner];
        const bool try_down = !(round > 0 && memo[scan][0] > 8);
        const bool try_up = g >= 2 && !(round > 0 && memo[scan][1] > 8);
        if (!try_down && !try_up) continue;
        Trial& t = batch[nb++];
        t.k = scan;
        t.n = 0;
        if (try_down) {
          t.saving[t.n] = int64_t{vemralzfse_freq_code_bits(f)} + vemralzfse_freq_code_bits(g) -
                          vemralzfse_freq_code_bits(f - 1) - vemralzfse_freq_code_bits(g + 1);
          t.which[t.n++] = 0;
          ks[ntables] = static_cast<int32_t>(scan);
          dk[ntables++] = -1;
        }
        if (try_up) {
          t.saving[t.n] = int64_t{vemralzfse_freq_code_bits(f)} + vemralzfse_freq_code_bits(g) -
                          vemralzfse_freq_code_bits(f + 1) - vemralzfse_freq_code_bits(g - 1);
          t.which[t.n++] = 1;
          ks[ntables] = static_cast<int32_t>(scan);
          dk[ntables++] = 1;
        }
      }
      if (nb == 0) break;
      if (p < 0) {
        measure(partner, ks, dk, W, measured);
        p = static_cast<int64_t>(measured[W - 1]);
      } else {
        measure(partner, ks, dk, ntables, measured);
      }
      k = scan;
      int first_table = 0;
      for (int j = 0; j < nb; ++j) {
        const Trial& t = batch[j];
        const uint64_t* m = measured + first_table;
        first_table += t.n;
        int64_t v[2];
        for (int i = 0; i < t.n; ++i) {
          v[i] = static_cast<int64_t>(m[i]) - t.saving[i];
          memo[t.k][t.which[i]] = static_cast<int32_t>(v[i] - p);
        }
        int take = -1;
        if (t.n == 1) {
          if (v[0] < p) take = 0;
        } else if (v[1] < p && v[1] < v[0]) {
          take = 1;
        } else if (v[0] < p) {
          take = 0;
        }
        if (take < 0) continue;
        const int move = t.which[take] == 0 ? -1 : 1;
        freqs[t.k] = static_cast<uint16_t>(freqs[t.k] + move);
        freqs[partner] = static_cast<uint16_t>(freqs[partner] - move);
        p = static_cast<int64_t>(m[take]);
        changed = true;
        k = t.k + 1;
        break;
      }
    }
    if (!changed) break;
  }
}

// The same measuring on AVX-512 in 16-bit lanes, thirty-two tables a pass. States stay below
// 2n <= 2048 and the threshold of a symbol's larger bit count, f << k, lies in [n, 2n), so with
// bias = (k << 11) - (f << k) the bit count is (x + bias) >> 11 in a 16-bit lane: the same count as
// the 32-bit form. A pass waits mostly on the state chains, so twice the tables cost it little.
// (clang takes the target for a region as an attribute of every function in it.)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
#endif

constexpr int kWideLanes = 32;
constexpr int kWideShift = 11;

struct WideCoders {
  alignas(64) int16_t bias[256][kWideLanes];
  alignas(64) int16_t next[256][kWideLanes];
};

// build_lanes over thirty-two 16-bit lanes.
void build_wide(uint32_t nstates, uint32_t nsymbols, const uint16_t* freqs, uint32_t partner,
                const int32_t* ks, const int32_t* dk, WideCoders& c) {
  int32_t offset[256];
  int32_t sum = 0;
  alignas(64) int16_t ks16[kWideLanes], dk16[kWideLanes];
  for (int t = 0; t < kWideLanes; ++t) {
    ks16[t] = static_cast<int16_t>(ks[t]);
    dk16[t] = static_cast<int16_t>(dk[t]);
  }
  const __m512i k_v = _mm512_load_si512(ks16);
  const __m512i dk_v = _mm512_load_si512(dk16);
  const __m512i dp_v = _mm512_sub_epi16(_mm512_setzero_si512(), dk_v);
  for (uint32_t v = 0; v < nsymbols; ++v) {
    const int32_t f = freqs[v];
    offset[v] = sum;
    if (f == 0) continue;  // never read, as in build_lanes
    int16_t bias, next;
    coder_of<kWideShift>(nstates, f, sum, &bias, &next);
    sum += f;
    __m512i shift = _mm512_maskz_mov_epi16(
        _mm512_cmpgt_epi16_mask(_mm512_set1_epi16(static_cast<int16_t>(v)), k_v), dk_v);
    if (v > partner) shift = _mm512_add_epi16(shift, dp_v);
    _mm512_store_si512(c.bias[v], _mm512_set1_epi16(bias));
    _mm512_store_si512(c.next[v], _mm512_add_epi16(_mm512_set1_epi16(next), shift));
  }
  set_trial_coders<kWideLanes, kWideShift>(nstates, freqs, partner, ks, dk, offset, c.bias, c.next);
}

// measure_lanes over thirty-two 16-bit lanes, symbols visited as visit_last_first visits them. The
// visit is written out again here: GCC will not inline this region's AVX-512 step into the
// template, which is compiled for the default target. A bit count is at most 10, so the 16-bit
// sums take 4096 symbols before they are widened into 32-bit ones.
template <int L>
void measure_wide(const WideCoders& c, int ntables, const uint8_t* symbols, size_t count,
                  uint32_t nstates, uint64_t* bits_out) {
  constexpr size_t kWiden = 4096;
  const __m512i n = _mm512_set1_epi16(static_cast<int16_t>(nstates));
  __m512i s[L];
  for (int l = 0; l < L; ++l) s[l] = n;
  __m512i total = _mm512_setzero_si512();
  __m512i wide_lo = _mm512_setzero_si512();
  __m512i wide_hi = _mm512_setzero_si512();
  auto step = [&](int l, uint8_t v) __attribute__((always_inline)) {
    const __m512i b = _mm512_load_si512(c.bias[v]);
    const __m512i x = _mm512_load_si512(c.next[v]);
    const __m512i nb = _mm512_srli_epi16(_mm512_add_epi16(s[l], b), kWideShift);
    total = _mm512_add_epi16(total, nb);
    s[l] = _mm512_add_epi16(_mm512_srlv_epi16(s[l], nb), x);
  };
  size_t i = count - count % L;
  if constexpr (L == 4) {
    const size_t r = count % 4;
    if (r > 2) step(2, symbols[i + 2]);
    if (r > 1) step(1, symbols[i + 1]);
    if (r > 0) step(0, symbols[i]);
  }
  while (i >= L) {
    const size_t stop = i > kWiden ? i - kWiden : 0;
    while (i > stop) {
      i -= L;
      if constexpr (L == 4) {
        step(3, symbols[i + 3]);
        step(2, symbols[i + 2]);
        step(1, symbols[i + 1]);
      }
      step(0, symbols[i]);
    }
    wide_lo = _mm512_add_epi32(wide_lo, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(total)));
    wide_hi = _mm512_add_epi32(wide_hi, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(total, 1)));
    total = _mm512_setzero_si512();
  }
  wide_lo = _mm512_add_epi32(wide_lo, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(total)));
  wide_hi = _mm512_add_epi32(wide_hi, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(total, 1)));
  alignas(64) uint32_t out[kWideLanes];
  _mm512_store_si512(out, wide_lo);
  _mm512_store_si512(out + 16, wide_hi);
  for (int t = 0; t < ntables; ++t) bits_out[t] = out[t];
}

// measure_wide with the stream cut into S stretches whose state chains run side by side: one chain
// alone leaves the processor waiting on its latency. Every stretch below the top one starts from a
// guessed state; chains from any two states meet within a few symbols, as every symbol maps all
// the states into its own small range. So a guessed chain's first groups are coded again from
// the true states the stretch above ends with; where both chains hold the same states after those
// groups, the rest of the guessed chain is the true one and only the bits of the groups coded
// again differ. Otherwise the stretch is coded on from the true states.
template <int L, int S>
void measure_split(const WideCoders& c, int ntables, const uint8_t* symbols, size_t count,
                   uint32_t nstates, uint64_t* bits_out) {
  constexpr size_t kAgain = 16;    // groups coded again from the true states
  constexpr size_t kWiden = 1024;  // groups before a 16-bit sum could overflow
  const __m512i n = _mm512_set1_epi16(static_cast<int16_t>(nstates));
  const size_t groups = count / L;
  const size_t len = groups / S;  // groups of every stretch but the top one, which takes the rest
  __m512i s[S][L], total[S], lo[S], hi[S];
  for (int j = 0; j < S; ++j) {
    for (int l = 0; l < L; ++l) s[j][l] = n;
    total[j] = lo[j] = hi[j] = _mm512_setzero_si512();
  }
  auto step = [&](__m512i & x, __m512i & sum, uint8_t v) __attribute__((always_inline)) {
    const __m512i bias = _mm512_load_si512(c.bias[v]);
    const __m512i next = _mm512_load_si512(c.next[v]);
    const __m512i nb = _mm512_srli_epi16(_mm512_add_epi16(x, bias), kWideShift);
    sum = _mm512_add_epi16(sum, nb);
    x = _mm512_add_epi16(_mm512_srlv_epi16(x, nb), next);
  };
  auto group = [&](__m512i * x, __m512i & sum, size_t g) __attribute__((always_inline)) {
    const uint8_t* p = symbols + L * g;
    for (int l = L - 1; l >= 0; --l) step(x[l], sum, p[l]);
  };
  auto widen = [](__m512i & wlo, __m512i & whi, __m512i & sum) __attribute__((always_inline)) {
    wlo = _mm512_add_epi32(wlo, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(sum)));
    whi = _mm512_add_epi32(whi, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(sum, 1)));
    sum = _mm512_setzero_si512();
  };
  // Stretch j covers groups [top[j] - len, top[j]); stretch 0 also the partial group above.
  size_t top[S];
  top[0] = groups;
  for (int j = 1; j < S; ++j) top[j] = static_cast<size_t>(S - j) * len;
  if constexpr (L == 4) {
    const size_t r = count % 4;
    if (r > 2) step(s[0][2], total[0], symbols[4 * groups + 2]);
    if (r > 1) step(s[0][1], total[0], symbols[4 * groups + 1]);
    if (r > 0) step(s[0][0], total[0], symbols[4 * groups]);
  }
  // The guessed chains' states before each of their first kAgain groups, and after them.
  __m512i seen[S - 1][kAgain + 1][L];
  size_t at = 0;  // groups every stretch has coded
  for (; at < kAgain; ++at) {
    for (int j = 1; j < S; ++j) {
      for (int l = 0; l < L; ++l) seen[j - 1][at][l] = s[j][l];
    }
    for (int j = 0; j < S; ++j) group(s[j], total[j], top[j] - 1 - at);
  }
  for (int j = 1; j < S; ++j) {
    for (int l = 0; l < L; ++l) seen[j - 1][kAgain][l] = s[j][l];
  }
  while (at < len) {
    const size_t stop = len - at > kWiden ? at + kWiden : len;
    for (; at < stop; ++at) {
      for (int j = 0; j < S; ++j) group(s[j], total[j], top[j] - 1 - at);
    }
    for (int j = 0; j < S; ++j) widen(lo[j], hi[j], total[j]);
  }
  for (size_t g = top[0] - len; g > top[1];) group(s[0], total[0], --g);
  widen(lo[0], hi[0], total[0]);
  // Stretch by stretch downwards: x holds the true states at the top of stretch j.
  __m512i x[L];
  for (int l = 0; l < L; ++l) x[l] = s[0][l];
  __m512i wlo = lo[0], whi = hi[0];
  for (int j = 1; j < S; ++j) {
    __m512i again = _mm512_setzero_si512(), guessed = _mm512_setzero_si512();
    for (size_t a = 0; a < kAgain; ++a) {
      const uint8_t* p = symbols + L * (top[j] - 1 - a);
      for (int l = L - 1; l >= 0; --l) {
        const uint8_t v = p[l];
        const __m512i bias = _mm512_load_si512(c.bias[v]);
        const __m512i next = _mm512_load_si512(c.next[v]);
        const __m512i nb = _mm512_srli_epi16(_mm512_add_epi16(x[l], bias), kWideShift);
        again = _mm512_add_epi16(again, nb);
        guessed = _mm512_add_epi16(
            guessed, _mm512_srli_epi16(_mm512_add_epi16(seen[j - 1][a][l], bias), kWideShift));
        x[l] = _mm512_add_epi16(_mm512_srlv_epi16(x[l], nb), next);
      }
    }
    __mmask32 differ = 0;
    for (int l = 0; l < L; ++l) differ |= _mm512_cmpneq_epi16_mask(x[l], seen[j - 1][kAgain][l]);
    widen(wlo, whi, again);
    if (differ == 0) {
      wlo = _mm512_sub_epi32(_mm512_add_epi32(wlo, lo[j]),
                             _mm512_cvtepu16_epi32(_mm512_castsi512_si256(guessed)));
      whi = _mm512_sub_epi32(_mm512_add_epi32(whi, hi[j]),
                             _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(guessed, 1)));
      for (int l = 0; l < L; ++l) x[l] = s[j][l];
    } else {
      size_t g = top[j] - kAgain;
      const size_t bottom = top[j] - len;
      __m512i sum = _mm512_setzero_si512();
      while (g > bottom) {
        const size_t stop = g - bottom > kWiden ? g - kWiden : bottom;
        while (g > stop) group(x, sum, --g);
        widen(wlo, whi, sum);
      }
    }
  }
  alignas(64) uint32_t out[kWideLanes];
  _mm512_store_si512(out, wlo);
  _mm512_store_si512(out + 16, whi);
  for (int t = 0; t < ntables; ++t) bits_out[t] = out[t];
}

void tune_wide(uint32_t nstates, uint32_t nsymbols, uint16_t* freqs, const uint8_t* symbols,
               size_t count, int interleave, int rounds) {
  WideCoders lanes;
  tune<kWideLanes>(
      nsymbols, freqs, rounds,
      [&](uint32_t partner, const int32_t* ks, const int32_t* dk, int ntables, uint64_t* out) {
        build_wide(nstates, nsymbols, freqs, partner, ks, dk, lanes);
        // Below these lengths the groups coded again weigh too much.
        if (interleave == 4 && count >= 1024) {
          measure_split<4, 2>(lanes, ntables, symbols, count, nstates, out);
        } else if (interleave == 4) {
          measure_wide<4>(lanes, ntables, symbols, count, nstates, out);
        } else if (count >= 512) {
          measure_split<1, 4>(lanes, ntables, symbols, count, nstates, out);
        } else {
          measure_wide<1>(lanes, ntables, symbols, count, nstates, out);
        }
      });
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

void vemralzfse_tune_frequencies(uint32_t nstates, uint32_t nsymbols, uint16_t* freqs,
                                 const uint8_t* symbols, size_t count, int interleave, int rounds) {
  if (vemra::vector_isa() == vemra::VectorIsa::Avx512) {
    tune_wide(nstates, nsymbols, freqs, symbols, count, interleave, rounds);
    return;
  }
  LaneCoders lanes;
  tune<kLanes>(
      nsymbols, freqs, rounds,
      [&](uint32_t partner, const int32_t* ks, const int32_t* dk, int ntables, uint64_t* out) {
        build_lanes(nstates, nsymbols, freqs, partner, ks, dk, lanes);
        // Below these lengths the groups coded again weigh too much.
        if (interleave == 4 && count >= 1024) {
          measure_split_lanes<4, 2>(nstates, lanes, ntables, symbols, count, out);
        } else if (interleave == 4) {
          measure_lanes<4>(nstates, lanes, ntables, symbols, count, out);
        } else if (count >= 512) {
          measure_split_lanes<1, 4>(nstates, lanes, ntables, symbols, count, out);
        } else {
          measure_lanes<1>(nstates, lanes, ntables, symbols, count, out);
        }
      });
}
