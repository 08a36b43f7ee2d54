// Greedy row parse and the default strategy: the kernel parses the bulk of every block, this file
// sets the block up, keeps the hash tables valid across blocks and decides the rows near the end
// of the input one by one.
#include "vemra-lz/libzbitmap/zbm_parse.h"

#include <immintrin.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_commit.h"
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

// Mismatch bitmap of the w bytes at p against the bytes `period` earlier.
std::uint32_t row_bitmap(const std::uint8_t* p, std::uint32_t period, std::uint32_t w) {
  // Bit j stands for byte j, so a row of 4 bytes where just p[2] differs gives 0x4. Set bits are
  // the row's literals. At least `period` bytes must precede p.
  std::uint32_t bitmap = 0;
  for (std::uint32_t j = 0; j < w; ++j) {
    if (p[j] != (p - period)[j]) bitmap |= 1u << j;
  }
  return bitmap;
}

// Gives small inputs a smaller table: about twice as many buckets as positions, capped at
// hash_bits. With hash_bits 15 and 5000 bytes the loop stops at k = 13 (8192) and the answer is
// 14.
std::uint32_t main_bucket_bits(const zbm_state* s) {
  const auto hash_bits = static_cast<std::uint32_t>(s->params.hash_bits);
  if (hash_bits <= 8) return hash_bits;
  for (std::uint32_t k = 8; k < hash_bits; ++k) {
    if (s->src_size <= (1ull << k)) return k + 1 < hash_bits ? k + 1 : hash_bits;
  }
  return hash_bits;
}

std::uint32_t sparse_bucket_bits(std::uint64_t size) {
  if (size <= 256) return 9;
  if (size <= 512) return 10;
  if (size <= 1024) return 11;
  if (size <= 2048) return 12;
  if (size <= 4096) return 13;
  return 14;
}

// True when one more equal token adds no code to a run that is already `run` long. That holds for
// 3 to 17, fails at 18, and fails again at every 15th step after it (33, 48).
bool run_free(std::uint32_t run) { return run >= 3 && !(run >= 18 && (run - 3) % 15 == 0); }

// Records one tail row with period d (bitmap of its w bytes under d).
void commit_row(zbm_state* s, std::uint32_t d, std::uint32_t bitmap, std::uint32_t w,
                std::uint32_t* prev_token, std::uint32_t* run) {
  if (d < 8) std::abort();  // the parse never proposes a period below 8
  // n is the number of bytes the period costs: none when it stays in force, one below 256,
  // otherwise two.
  const std::uint32_t n = d == s->period ? 0 : (d < 256 ? 1 : 2);
  const std::int32_t row = s->row_count;
  s->row_tokens[row] = zbm_token{static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(n)};
  s->row_periods[row] = static_cast<std::uint16_t>(d);
  s->row_count = row + 1;
  const std::uint32_t token = bitmap * 4 + n;
  s->token_counts[token] += 1;
  s->period = static_cast<std::uint16_t>(d);
  *run = token == *prev_token ? *run + 1 : 1;
  *prev_token = token;
  // The move to front relies on this check. If d were already entry 0, it would be taken as not
  // found, stored twice, and the last entry would be lost.
  if (d != s->recent_periods[0])
    zbm_recent_to_front(s->recent_periods, static_cast<std::uint16_t>(d), 8);
  const std::uint64_t p = s->src_done + s->block_pos;
  // Positions below hashed_to are in the tables already, so insertion resumes there. It comes
  // after the row was decided, so a row's own positions are not among its candidates.
  const std::uint64_t from = s->hashed_to > p ? s->hashed_to : p;
  zbm_hash_insert(s, from, p + w);
  if (p + w > s->hashed_to) s->hashed_to = static_cast<std::uint32_t>(p + w);
  s->src += w;
  s->block_pos += w;
}

// For the searching strategies: the row's candidate periods, the period in force first.
void record_candidates(zbm_state* s, std::uint32_t period, std::uint32_t best) {
  // Must run before commit_row, which advances row_count; otherwise the candidates would land in
  // the next row's slot.
  const std::int32_t index = s->row_count;
  if (s->collect != 1 || index >= static_cast<std::int32_t>(kZbmRowsMax)) return;
  const bool two = best != period;
  const std::int32_t limit = s->candidate_limit;
  s->candidate_periods[index * limit] = static_cast<std::uint16_t>(period);
  if (two && limit >= 2) s->candidate_periods[index * limit + 1] = static_cast<std::uint16_t>(best);
  const std::int32_t count = two ? 2 : 1;
  // The count never exceeds what was stored: with a limit of 1 and two different periods, just the
  // period in force is kept and the count is 1.
  s->candidate_counts[index] = static_cast<std::uint8_t>(limit < count ? limit : count);
}

// Decides the next tail row and commits it.
void decide_row(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run) {
  const std::uint64_t p = s->src_done + s->block_pos;
  const std::uint8_t* row = s->src;
  const std::uint32_t period = s->period;
  const std::uint32_t r = s->block_raw - s->block_pos;
  const std::uint32_t w = r < 8 ? r : 8;
  // A position below the period has nothing to copy from: all its bytes are literals.
  const auto bitmap_under = [&](std::uint32_t d) {
    // This also keeps row_bitmap from reading before the start of the stream. For w = 3 the
    // all-literal bitmap is 0x7.
    return p < d ? (1u << w) - 1 : row_bitmap(row, d, w);
  };
  const std::uint32_t bitmap0 = bitmap_under(period);
  if (w < 8) {
    // A short last row can only keep the period in force.
    record_candidates(s, period, period);
    commit_row(s, period, bitmap0, w, prev_token, run);
    return;
  }
  const std::uint32_t literals0 = static_cast<std::uint32_t>(__builtin_popcount(bitmap0));
  std::uint32_t best = period;
  std::uint32_t best_bitmap = bitmap0;
  // When the period in force leaves few enough literals, the whole search is skipped and the row
  // keeps it.
  if (literals0 > static_cast<std::uint32_t>(s->params.keep_literals)) {
    std::uint32_t best_cost = 8 * literals0;
    // Periods are stored in 16 bits and cannot point before the first byte of the stream.
    const std::uint64_t reach = p < 65535 ? p : 65535;
    const auto consider = [&](std::uint32_t d) {
      if (d < 8 || d > reach) return;
      const std::uint32_t bitmap = row_bitmap(row, d, 8);
      const std::uint32_t cost =
          8 * static_cast<std::uint32_t>(__builtin_popcount(bitmap)) + (d > 255 ? 8 : 0);
      // Strictly less, so ties keep the earlier choice. A period above 255 pays as much as one
      // more literal: 3 literals at period 300 cost 32 and do not replace 4 literals at the
      // current period.
      if (cost < best_cost) {
        best_cost = cost;
        best = d;
        best_bitmap = bitmap;
      }
    };
    const std::int32_t depth = s->params.history_depth < 8 ? s->params.history_depth : 8;
    // Entry 0 is the period in force, which bitmap0 has already judged.
    for (std::int32_t k = 1; k < depth; ++k) {
      if (s->recent_periods[k] != 0) consider(s->recent_periods[k]);
    }
    if (s->src_size > 4 && p + 5 <= s->src_size && p >= 8) {
      // The main key reads up to byte q + 4, so the last usable q is src_size - 5. With src_size
      // 100 and p = 92, four positions (92 to 95) are probed instead of eight.
      const std::uint64_t left = s->src_size - p - 4;
      const std::uint32_t probes = left < 8 ? static_cast<std::uint32_t>(left) : 8;
      const std::uint32_t ways = s->hash_ways;
      for (std::uint32_t j = 0; j < probes; ++j) {
        const std::uint64_t q = p + j;
        const std::uint32_t bucket = (zbm_main_key(s->src_base + q) * kZbmHashMul) >> s->hash_shift;
        for (std::uint32_t e = 0; e < ways; ++e) {
          const std::uint32_t entry = s->hash_table[bucket * ways + e];
          // The top byte holds the generation of the insertion; entries from an earlier one may
          // describe other data and are skipped.
          if ((entry >> 24) != s->generation) continue;
          // Entries hold the low 24 bits of a position, and the masked difference stays right when
          // these wrap: q = 0x1000010 against 0xFFFFF0 gives 0x20. A hash collision does no harm,
          // since consider compares the actual bytes.
          consider(static_cast<std::uint32_t>((q - entry) & 0xFFFFFF));
        }
      }
    }
  }
  record_candidates(s, period, best);
  const bool two = best != period;
  if (!two) {
    commit_row(s, period, bitmap0, 8, prev_token, run);
    return;
  }
  const std::uint32_t literals1 = static_cast<std::uint32_t>(__builtin_popcount(best_bitmap));
  const bool free_code = run_free(*run);
  // The final choice counts bits: 4 for the token's code unless a free run goes on, 8 for a token
  // not marked cheap, and 8 for each period byte and literal.
  const auto cost_of = [&](std::uint32_t bitmap, std::uint32_t n, std::uint32_t literals) {
    const std::uint32_t token = bitmap * 4 + n;
    return ((token == *prev_token && free_code) ? 0u : 4u) + (s->cheap_tokens[token] ? 0u : 8u) +
           8 * (n + literals);
  };
  const std::uint32_t cost0 = cost_of(bitmap0, 0, literals0);
  const std::uint32_t cost1 = cost_of(best_bitmap, best < 256 ? 1 : 2, literals1);
  // A switch may not raise the literal count nor leave more than 6 literals, so a row going from 8
  // to 7 literals keeps its period.
  const bool allowed = literals1 <= (literals0 < 6 ? literals0 : 6);
  // A tie goes to fewer literals. With no run and no cheap tokens, 5 literals under the old period
  // cost 4 + 8 + 40 = 52, and 4 literals under a new period below 256 cost 4 + 8 + 8 * 5 = 52, so
  // the row switches.
  if (allowed && (cost1 < cost0 || (cost1 == cost0 && literals1 < literals0))) {
    commit_row(s, best, best_bitmap, 8, prev_token, run);
  } else {
    commit_row(s, period, bitmap0, 8, prev_token, run);
  }
}

}  // namespace

void zbm_hash_insert(zbm_state* s, std::uint64_t from, std::uint64_t to) {
  if (s->src_size <= 4) return;
  // The main key reads byte x + 4, so the last four positions of the input are never entered.
  const std::uint64_t main_end = s->src_size - 4 < to ? s->src_size - 4 : to;
  const std::uint32_t ways = s->params.ways > 0 ? static_cast<std::uint32_t>(s->params.ways) : 1;
  const std::uint32_t slot_shift = ways >= 8 ? 28 : 30;
  const std::uint32_t gen = s->generation << 24;
  const std::uint8_t* base = s->src_base;
  for (std::uint64_t x = from; x < main_end; ++x) {
    const std::uint32_t bucket = (zbm_main_key(base + x) * kZbmHashMul) >> s->hash_shift;
    // Hashing x >> 3 puts the eight positions of a row in the same way of their buckets, matching
    // zbm_row_slot in the scan kernel. The new entry overwrites whatever that way held.
    const std::uint32_t slot_hash = static_cast<std::uint32_t>(x >> 3) * kZbmHashMul;
    const std::uint32_t slot = (slot_hash >> slot_shift) & (ways - 1);
    s->hash_table[bucket * ways + slot] = (static_cast<std::uint32_t>(x) & 0xFFFFFF) | gen;
  }
  if (s->sparse_table == nullptr || s->src_size <= 6) return;
  // The sparse key reaches byte x + 6, so its range ends two positions earlier at the end of the
  // input.
  const std::uint64_t sparse_end = s->src_size - 6 < main_end ? s->src_size - 6 : main_end;
  for (std::uint64_t x = from; x < sparse_end; ++x) {
    const std::uint32_t bucket = (zbm_sparse_key(base + x) * kZbmHashMul) >> s->sparse_shift;
    const std::uint32_t slot = (static_cast<std::uint32_t>(x >> 3) * kZbmHashMul) >> 30;
    s->sparse_table[bucket * 4 + slot] = (static_cast<std::uint32_t>(x) & 0xFFFFFF) | gen;
  }
}

bool zbm_parse_begin(zbm_state* s, const std::uint8_t* block, std::uint32_t* prev_token,
                     std::uint32_t* run) {
  s->src = block;
  s->block_pos = 0;
  // Each block starts from the same state, with period 8 and no other recent periods, whatever the
  // block before it ended with.
  s->period = 8;
  s->row_count = 0;
  std::memset(s->recent_periods, 0, sizeof s->recent_periods);
  s->recent_periods[0] = 8;
  s->row_literals = -1;
  std::memset(s->token_counts, 0, sizeof s->token_counts);
  *prev_token = kZbmNoToken;
  *run = 0;

  const std::uint32_t main_bits = main_bucket_bits(s);
  s->hash_shift = static_cast<std::uint8_t>(32 - main_bits);
  s->hash_ways = static_cast<std::uint8_t>(s->params.ways);
  const std::uint32_t sparse_bits = sparse_bucket_bits(s->src_size);
  s->sparse_shift = static_cast<std::uint8_t>(32 - sparse_bits);

  // The tables carry over only if they cover exactly the input up to this block. Otherwise a new
  // generation makes the old entries stale without clearing them.
  if (s->hash_valid == 0 || s->hashed_to != s->src_done) {
    const std::uint32_t g = s->generation;
    s->generation = (g + 1) & 0xFF;
    // The generation has 8 bits. Before its numbers are used again the tables are zeroed, or old
    // entries would look current. Counting restarts at 1 because zeroed entries carry generation
    // 0.
    if (g == 255) {
      std::memset(s->hash_table, 0,
                  static_cast<std::size_t>(s->params.ways) * (std::size_t{1} << main_bits) * 4);
      if (s->sparse_table != nullptr) {
        std::memset(s->sparse_table, 0, (std::size_t{4} << sparse_bits) * 4);
      }
      s->generation = 1;
    }
    // Only positions that a period can still reach are entered again: with src_done 100000, those
    // from 34465 on.
    const std::uint64_t from = s->src_done > 65535 ? s->src_done - 65535 : 0;
    zbm_hash_insert(s, from, s->src_done);
    s->hashed_to = static_cast<std::uint32_t>(s->src_done);
    s->hash_valid = 1;
  }

  // The stream's first row has no earlier bytes to copy, so it is fixed as eight literals under
  // period 8. It is counted and hashed here like any other row, so the kernel and the tail start
  // at position 8.
  if (s->src_done == 0) {
    if (s->block_raw < 8) return false;
    s->row_tokens[0] = zbm_token{0xFF, 0};
    s->row_periods[0] = 8;
    s->row_count = 1;
    s->token_counts[0xFF * 4] = 1;
    *prev_token = 0xFF * 4;
    *run = 1;
    s->src += 8;
    s->block_pos = 8;
    zbm_hash_insert(s, 0, 8);
    s->hashed_to = 8;
  }
  return true;
}

// Each pass advances block_pos by the row's width, so 13 remaining bytes become one row of 8 and a
// last one of 5.
void zbm_parse_tail(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run) {
  while (s->block_pos < s->block_raw) decide_row(s, prev_token, run);
}

std::int32_t zbm_count_literals(const zbm_state* s) {
  // Sixteen tokens at a time: the bitmap bytes' bits by a nibble table, summed per 8 bytes.
  const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                               1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i bitmap_bytes = _mm256_set1_epi16(0x00FF);
  const auto* tokens = reinterpret_cast<const std::uint8_t*>(s->row_tokens);
  static_assert(sizeof(zbm_token) == 2);
  __m256i sums = _mm256_setzero_si256();
  std::int32_t i = 0;
  for (; i + 16 <= s->row_count; i += 16) {
    // Each token is two bytes with the bitmap in the low one; the mask clears n so that its bits
    // are not counted as literals.
    const __m256i v = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tokens + 2 * i)), bitmap_bytes);
    const __m256i bits = _mm256_add_epi8(
        _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(v, low4)),
        _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
    // Adding up the byte counts in 64-bit lanes on every step keeps them from overflowing a byte.
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bits, _mm256_setzero_si256()));
  }
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  auto literals = static_cast<std::int32_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
  for (; i < s->row_count; ++i) literals += __builtin_popcount(s->row_tokens[i].bitmap);
  return literals;
}

std::int32_t zbm_parse_block(zbm_state* s, const std::uint8_t* block) {
  // Both values pass through all three steps, so a run of equal tokens begun in the kernel goes on
  // into the tail rows.
  std::uint32_t prev_token = kZbmNoToken;
  std::uint32_t run = 0;
  if (!zbm_parse_begin(s, block, &prev_token, &run)) return -1;
  zbm_select_scan_kernel(s)(s, &prev_token, &run);
  zbm_parse_tail(s, &prev_token, &run);
  return zbm_count_literals(s);
}

std::int32_t zbm_strategy_default(zbm_state* s) {
  if (s->dst_limit - s->dst <= 14) return kZbmStore;
  std::uint8_t* const block_start = s->dst - 6;
  s->dst += 9;
  s->block_size += 9;
  // With no token marked cheap, both choices for a tail row pay the same 8 bits, so this charge
  // does not affect the decision.
  std::memset(s->cheap_tokens, 0, sizeof s->cheap_tokens);
  // Saved first because parsing moves s->src to the end of the block, while the literals are read
  // from its start.
  const std::uint8_t* const block = s->src;
  const std::int32_t literals = zbm_parse_block(s, block);
  if (literals < 0) return kZbmStore;
  const std::int32_t written = zbm_write_literals(s, block, literals);
  // A non-zero result ends the block here and goes to the caller as it is, without the commit.
  if (written != 0) return written;
  return zbm_commit_block(s, block_start);
}
