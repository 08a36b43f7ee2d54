// Fast strategy: one pass per block. Every row is decided by a byte count against a few
// candidate periods (one-entry hash probes, two recent periods), its literal and period bytes are
// written at once, and searching thins out after searches that change nothing. The block is then
// closed with the shared top-token selection, code map, code nibbles and trailer.
#include "vemra-lz/libzbitmap/zbm_fast.h"

#include <immintrin.h>

#include <cstring>

#include "vemra-lz/libzbitmap/zbm_commit.h"
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One bit per byte of the row that differs from the byte `period` earlier.
inline std::uint32_t row_mismatch(const std::uint8_t* row, std::uint32_t period) {
  const std::uint64_t x = load64(row) ^ load64(row - period);
  const std::uint64_t hi = 0x8080808080808080ull;
  const std::uint64_t nz = (((x & ~hi) + ~hi) | x) & hi;
  return static_cast<std::uint32_t>(_pext_u64(nz, hi));
}

inline std::uint32_t bucket_of(const std::uint8_t* p, std::uint32_t shift) {
  return (load32(p) * kZbmHashMul) >> shift;
}

// Appends the row's bytes at the bitmap's set bits; the area has 8 bytes of slack.
inline std::uint8_t* put_literals(std::uint8_t* out, const std::uint8_t* row,
                                  std::uint32_t bitmap) {
  const std::uint64_t mask = _pdep_u64(bitmap, 0x0101010101010101ull) * 0xFF;
  const std::uint64_t packed = _pext_u64(load64(row), mask);
  std::memcpy(out, &packed, 8);
  return out + __builtin_popcount(bitmap);
}

// The row loop; kProbes hash probes per searched row at offsets 0, 8 / kProbes, ...
template <unsigned kProbes>
void fast_rows(zbm_state* s, std::uint8_t** literal_io, std::uint8_t** period_io) {
  const std::uint32_t rows = zbm_kernel_row_count(s);
  if (rows == 0) return;
  const std::uint32_t keep = static_cast<std::uint32_t>(s->params.keep_literals);
  const std::int32_t history = s->params.history_depth;
  const std::uint32_t skip =
      s->params.skip_shift == 0 ? 31u : static_cast<std::uint32_t>(s->params.skip_shift);
  const std::uint32_t shift = s->hash_shift;
  const std::uint32_t gen_hi = s->generation << 24;
  std::uint32_t* const table = s->hash_table;
  const __m128i shift_v = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i windows = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6,
                                           7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);

  std::uint8_t* lit = *literal_io;
  std::uint8_t* per = *period_io;
  std::uint32_t period = s->period;
  const std::uint8_t* row = s->src;
  std::uint64_t pos = s->src_done + s->block_pos;
  std::int32_t i = s->row_count;
  std::uint32_t r1 = 0;
  std::uint32_t r2 = 0;
  std::uint32_t misses = 0;
  std::uint32_t search_at = 0;  // index within this call of the next row that may be searched

  for (std::uint32_t r = 0; r < rows; ++r, row += 8, pos += 8, ++i) {
    std::uint32_t bitmap = row_mismatch(row, period);
    const std::uint32_t c = static_cast<std::uint32_t>(__builtin_popcount(bitmap));
    std::uint32_t n = 0;
    if (c > keep && r >= search_at) {
      const std::uint32_t reach = pos < 65535 ? static_cast<std::uint32_t>(pos) : 65535;
      const std::uint32_t here = gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF);
      constexpr unsigned kStep = 8 / kProbes;
      constexpr unsigned kCands = kProbes + (kProbes == 1 ? 3 : 2);
      std::uint32_t cand[kCands];
      // The buckets of the eight 4-byte keys of the row, computed at once.
      alignas(32) std::uint32_t buckets[8];
      const __m256i bytes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(buckets),
          _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(bytes, windows),
                                              _mm256_set1_epi32(static_cast<int>(kZbmHashMul))),
                           shift_v));
      for (unsigned k = 0; k < kProbes; ++k) cand[k] = here + k * kStep - table[buckets[k * kStep]];
      cand[kProbes] = r1;
      cand[kProbes + 1] = r2;
      if constexpr (kProbes == 1) cand[3] = 8;
      // Keeping wins every tie: a candidate pays at least one period byte on top of its
      // literals.
      std::uint32_t best = c << 20;
      std::uint32_t best_bitmap = bitmap;
      for (unsigned k = 0; k < kCands; ++k) {
        std::uint32_t p = cand[k];
        if (p < 8 || p > reach) p = 8;
        const std::uint32_t b = row_mismatch(row, p);
        const std::uint32_t cost =
            static_cast<std::uint32_t>(__builtin_popcount(b)) + 1 + (p > 255 ? 1 : 0);
        const std::uint32_t key = cost << 20 | p;
        if (key < best) {
          best = key;
          best_bitmap = b;
        }
      }
      for (std::uint32_t k = 0; k < 8; ++k) table[buckets[k]] = here + k;
      const std::uint32_t winner = best & 0xFFFFF;
      if (winner != 0) {  // a candidate's key carries its period, keeping's key none
        r2 = history < 2 ? 0 : r1;
        r1 = history < 1 ? 0 : period;
        misses = 0;
        period = winner;
        bitmap = best_bitmap;
        n = period < 256 ? 1 : 2;
        const std::uint16_t v = static_cast<std::uint16_t>(period);
        std::memcpy(per, &v, 2);
        per += n;
      } else {
        ++misses;
      }
      search_at = r + 1 + (misses >> skip);
    }
    s->row_tokens[i] = zbm_token{static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(n)};
    s->fast_token_counts[n * 256 + bitmap] += 1;
    lit = put_literals(lit, row, bitmap);
  }
  s->period = static_cast<std::uint16_t>(period);
  s->row_count = i;
  s->src = row;
  s->block_pos += rows * 8;
  *literal_io = lit;
  *period_io = per;
}

void put_u24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

std::uint32_t fast_bucket_bits(const zbm_state* s) {
  const auto hash_bits = static_cast<std::uint32_t>(s->params.hash_bits);
  if (hash_bits < 9) return hash_bits;
  for (std::uint32_t k = 8; k < hash_bits; ++k) {
    if ((1ull << k) >= s->src_size) return k + 1 < hash_bits ? k + 1 : hash_bits;
  }
  return hash_bits;
}

}  // namespace

void zbm_fast_rows(zbm_state* s, std::uint8_t** literal_io, std::uint8_t** period_io) {
  switch (s->params.ways) {
    case 1:
      fast_rows<1>(s, literal_io, period_io);
      break;
    case 2:
      fast_rows<2>(s, literal_io, period_io);
      break;
    case 4:
      fast_rows<4>(s, literal_io, period_io);
      break;
    default:
      fast_rows<8>(s, literal_io, period_io);
      break;
  }
}

std::int32_t zbm_strategy_fast(zbm_state* s) {
  if (s->dst_limit - s->dst <= 14) return kZbmStore;
  std::uint8_t* const block_start = s->dst - 6;
  s->dst += 9;
  s->block_size += 9;
  s->block_pos = 0;
  s->period = 8;
  s->row_count = 0;
  std::memset(s->fast_token_counts, 0, sizeof s->fast_token_counts);

  const std::uint32_t bits = fast_bucket_bits(s);
  s->hash_shift = static_cast<std::uint8_t>(32 - bits);
  s->hash_ways = 1;

  // Every block starts a new generation; the table is cleared when the generation wraps or when
  // positions within the block's reach would no longer be distinct in 24 bits.
  const std::uint32_t g = s->generation;
  s->generation = (g + 1) & 0xFF;
  const std::uint64_t reach_lo = s->src_done > 98303 ? s->src_done - 98303 : 0;
  if (g == 255 || (reach_lo >> 24) != ((s->src_done + 32768) >> 24)) {
    std::memset(s->hash_table, 0, (std::size_t{1} << bits) * 4);
    s->generation = 1;
  }

  // Two positions per row of the preceding input carry over into the new generation.
  {
    const std::uint32_t gen_hi = s->generation << 24;
    const std::uint32_t shift = s->hash_shift;
    const std::uint8_t* base = s->src_base;
    std::uint64_t r = s->src_done >= 65536 ? (s->src_done & ~std::uint64_t{7}) - 65528 : 0;
    for (; r + 8 <= s->src_done; r += 8) {
      s->hash_table[bucket_of(base + r, shift)] =
          gen_hi + (static_cast<std::uint32_t>(r) & 0xFFFFFF);
      s->hash_table[bucket_of(base + r + 3, shift)] =
          gen_hi + (static_cast<std::uint32_t>(r + 3) & 0xFFFFFF);
    }
  }

  // The literals are gathered beside the block (past the table's first 2^16 entries, which the
  // fast strategy never uses) and the new-period bytes in the trial buffer; both are copied into
  // place once the block is decided.
  std::uint8_t* const literal_area = reinterpret_cast<std::uint8_t*>(s->hash_table + 65536);
  std::uint8_t* const period_area = s->trial_buffer;
  std::uint8_t* lit = literal_area;
  std::uint8_t* per = period_area;

  if (s->src_done == 0) {
    if (s->block_raw < 8) return kZbmStore;
    s->row_tokens[0] = zbm_token{0xFF, 0};
    s->fast_token_counts[0xFF] += 1;
    std::memcpy(lit, s->src, 8);
    lit += 8;
    s->row_count = 1;
    s->src += 8;
    s->block_pos += 8;
  }

  zbm_fast_rows(s, &lit, &per);

  // Rows near the end of the input keep the current period.
  while (s->block_pos < s->block_raw) {
    const std::uint32_t left = s->block_raw - s->block_pos;
    const std::uint32_t w = left < 8 ? left : 8;
    const std::uint64_t pos = s->src_done + s->block_pos;
    const std::uint32_t period = s->period;
    std::uint32_t bitmap = 0;
    for (std::uint32_t j = 0; j < w; ++j) {
      if (pos < period || s->src[j] != s->src[j - static_cast<std::ptrdiff_t>(period)])
        bitmap |= 1u << j;
    }
    s->row_tokens[s->row_count] = zbm_token{static_cast<std::uint8_t>(bitmap), 0};
    s->fast_token_counts[bitmap] += 1;
    for (std::uint32_t j = 0; j < w; ++j) {
      if (bitmap >> j & 1) *lit++ = s->src[j];
    }
    s->row_count += 1;
    s->src += w;
    s->block_pos += w;
  }

  const std::ptrdiff_t literals = lit - literal_area;
  if (literals > s->dst_limit - s->dst) return kZbmStore;
  std::memcpy(s->dst, literal_area, static_cast<std::size_t>(literals));
  s->dst += literals;
  s->block_size += static_cast<std::uint32_t>(literals);

  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::uint32_t n = 0; n < 3; ++n)
      s->token_counts[b * 4 + n] = s->fast_token_counts[n * 256 + b];
    s->token_counts[b * 4 + 3] = 0;
  }
  zbm_select_top_tokens(s);
  zbm_build_code_map(s);
  std::uint32_t bitmap_rows = 0;
  for (std::uint32_t t = 0; t < 1024; ++t) bitmap_rows += s->token_counts[t];
  const std::ptrdiff_t period_bytes = per - period_area;
  if (static_cast<std::ptrdiff_t>(bitmap_rows) + period_bytes + 8 > s->dst_limit - s->dst)
    return kZbmStore;

  put_u24(block_start + 6, s->block_size);
  std::memcpy(s->dst, period_area, static_cast<std::size_t>(period_bytes));
  s->dst += period_bytes;
  s->block_size += static_cast<std::uint32_t>(period_bytes);
  put_u24(block_start + 9, s->block_size);
  std::uint8_t* out = s->dst;
  for (std::int32_t k = 0; k < s->row_count; ++k) {
    const zbm_token t = s->row_tokens[k];
    const std::uint8_t code = s->code_map[t.bitmap + 256u * t.n];
    s->row_codes[k] = code;
    *out = t.bitmap;
    out += code < 3 ? 1 : 0;
  }
  s->block_size += static_cast<std::uint32_t>(out - s->dst);
  s->dst = out;
  put_u24(block_start + 12, s->block_size);

  const std::int32_t codes = zbm_write_codes(s);
  if (codes != kZbmOk) return codes;
  return zbm_write_trailer(s);
}
