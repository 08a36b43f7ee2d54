// Collect kernels: the wide greedy row parse without the keep test and with the sparse table's
// entries as extra candidates, which records for every row a short list of candidate periods
// (the period in force first, then the best distinct others by rank) for the searching
// strategies to choose from.
#include "vemra-lz/libzbitmap/zbm_collect.h"

#include <immintrin.h>

#include <cstring>

#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

inline std::uint32_t popcount(std::uint32_t v) {
  return static_cast<std::uint32_t>(__builtin_popcount(v));
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Mismatch mask of the 16 bytes at row against those `period` earlier: bits 0-7 the row, bits
// 8-15 the next row.
inline std::uint32_t mismatch16(const std::uint8_t* row, __m128i cur, std::uint32_t period) {
  // With a period below 16 the load runs on into the current row, which is right: those bytes are
  // the next row's source. For period 8, bits 8-15 compare the next row with this one.
  const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row - period));
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, old))) & 0xFFFF;
}

// Two periods per 32-byte compare: bits 0-15 for p0, 16-31 for p1.
inline std::uint32_t mismatch16x2(const std::uint8_t* row, __m256i cur2, std::uint32_t p0,
                                  std::uint32_t p1) {
  // The intrinsic takes the high half first, so p1 is passed before p0 to land in bits 16-31.
  const __m256i old = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row - p1),
                                          reinterpret_cast<const __m128i*>(row - p0));
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cur2, old)));
}

inline std::uint32_t mismatch8(const std::uint8_t* row, std::uint32_t period) {
  const std::uint64_t x = load64(row) ^ load64(row - period);
  const std::uint64_t hi = 0x8080808080808080ull;
  // Adding 0x7F to the low seven bits of each byte sets its top bit when any of them is set, and
  // cannot carry into the next byte. OR with x covers a difference in the top bit alone, so 0x01
  // and 0x80 both end as 0x80. The extract then packs the eight flags into bits 0-7.
  const std::uint64_t nz = (((x & ~hi) + ~hi) | x) & hi;
  return static_cast<std::uint32_t>(_pext_u64(nz, hi));
}

// Keys of eight periods from their 16-bit mismatch masks: period, row bitmap << 16, rank << 24
// with rank = 4 x row literals + next-row literals + 4 beyond period 255.
inline __m256i keys8(__m256i periods, __m256i masks) {
  // Rank sits on top so that an unsigned minimum picks the lowest rank, then the smaller bitmap,
  // then the smaller period. Period 300 with row mask 0x03 and next-row mask 0x01 has rank 4 * 2 +
  // 1 + 4 = 13 and key 0x0D03012C. The rank peaks at 32 + 8 + 4 = 44, which record_candidates
  // relies on for its 64 buckets.
  const __m256i nibble_bits = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                               1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i counts = _mm256_add_epi8(
      _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(masks, low4)),
      _mm256_shuffle_epi8(nibble_bits, _mm256_and_si256(_mm256_srli_epi16(masks, 4), low4)));
  const __m256i far = _mm256_cmpgt_epi32(periods, _mm256_set1_epi32(255));
  // Byte 0 of each lane counts the row's mismatches and byte 1 the next row's. The multipliers 4
  // and 1 weight them, and the pair sum leaves the rank in the low 16 bits.
  __m256i rank = _mm256_maddubs_epi16(counts, _mm256_set1_epi32(0x0104));
  rank = _mm256_add_epi32(rank, _mm256_and_si256(far, _mm256_set1_epi32(4)));
  const __m256i bitmaps = _mm256_and_si256(masks, _mm256_set1_epi32(0xFF));
  return _mm256_or_si256(_mm256_or_si256(periods, _mm256_slli_epi32(bitmaps, 16)),
                         _mm256_slli_epi32(rank, 24));
}

// The period among 8 .. 7 + 16 * groups with the most equal row bytes (the smallest on ties);
// returns the equal-byte count and the period in *period.
inline std::uint32_t near_scan(const std::uint8_t* row, std::uint32_t groups,
                               std::uint32_t* period) {
  std::uint32_t best_eq = 0;
  std::uint32_t best_p = 8;
  bool any = false;
  const std::uint64_t cur = load64(row);
  // Loads stay strictly behind the row, since j is at most 7 and p at least 8. The furthest byte
  // is 7 + 16 * groups back, so the caller must limit groups to the data already passed.
  for (std::uint32_t p = 8; p < 8 + 16 * groups; p += 16) {
    // Sixteen periods p .. p + 15 at once: lane k compares row byte j with the byte p + k
    // before it.
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) {
      const __m128i b = _mm_set1_epi8(static_cast<char>(cur >> (8 * j)));
      // Lane k holds the byte at row + j - p - k: load the 16 bytes ending there and reverse.
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j - p - 15));
      v = _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
      // An equal byte compares as -1, so subtracting it raises that lane's count by one.
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, b));
    }
    alignas(16) std::uint8_t eq[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(eq), acc);
    for (std::uint32_t k = 0; k < 16; ++k) {
      if (!any || eq[k] > best_eq) {
        best_eq = eq[k];
        best_p = p + k;
        any = true;
      }
    }
  }
  *period = best_p;
  return best_eq;
}

// Tells whether one more row with the same token adds no code nibble, matching the run form in
// zbm_write_codes. Runs of 3 and of 4 both take three nibbles, so the fourth row is free. A run of
// 18 still takes three but 19 takes four, so the step from 18 is charged, as is each fifteenth one
// after it.
inline bool run_free(std::uint32_t run) { return run >= 3 && !(run >= 18 && (run - 3) % 15 == 0); }

// Records the candidate list of one row: the period in force, then distinct periods of the
// usable keys by rank (production order within a rank).
void record_candidates(zbm_state* s, std::int32_t row, std::uint32_t in_force,
                       const std::uint32_t* keys, std::uint32_t count) {
  const std::int32_t limit = s->candidate_limit;
  std::uint16_t* list = s->candidate_periods + static_cast<std::ptrdiff_t>(row) * limit;
  list[0] = static_cast<std::uint16_t>(in_force);
  std::int32_t have = 1;
  if (limit > 1 && count != 0) {
    // Stable bucket sort by rank.
    std::uint16_t starts[65] = {};
    // Counting at rank + 1 makes the running sum turn starts[r] into the first position of rank r
    // and starts[r + 1] into its end. Ranks must stay below 64.
    for (std::uint32_t k = 0; k < count; ++k) starts[(keys[k] >> 24) + 1] += 1;
    for (std::uint32_t r = 0; r < 64; ++r) starts[r + 1] += starts[r];
    std::uint16_t fill[64];
    std::memcpy(fill, starts, sizeof fill);
    // Byte-sized indices suffice because the widest kernel passes at most 7 + 128 + 32 + 1 = 168
    // keys.
    std::uint8_t order[256];
    for (std::uint32_t k = 0; k < count; ++k)
      order[fill[keys[k] >> 24]++] = static_cast<std::uint8_t>(k);

    if (limit <= 32) {
      // Open addressing with 0 as the empty mark, which no usable key's period equals. At most 32
      // of the 64 slots fill, so probing always ends. Periods 37 and 100 both start at slot 37,
      // and the later one moves to 38.
      std::uint16_t set[64] = {};
      const auto slot_of = [](std::uint32_t p) { return (p ^ (p >> 6)) & 63; };
      // Inserts p unless present; answers whether it was new.
      const auto insert = [&](std::uint32_t p) {
        std::uint32_t slot = slot_of(p);
        while (set[slot] != 0) {
          if (set[slot] == p) return false;
          slot = (slot + 1) & 63;
        }
        set[slot] = static_cast<std::uint16_t>(p);
        return true;
      };
      insert(in_force);
      std::uint32_t rank_limit = 64;
      for (std::uint32_t r = 0; r < rank_limit && have < limit; ++r) {
        for (std::uint32_t o = starts[r]; o < starts[r + 1]; ++o) {
          const std::uint32_t p = keys[order[o]] & 0xFFFF;
          if (!insert(p)) continue;
          list[have++] = static_cast<std::uint16_t>(p);
          // The first period found besides the one in force fixes how much worse the rest may be:
          // if it has rank 6, ranks from 26 up are left out even when the list still has room. The
          // limit cannot exceed 44 + 20 = 64, so starts[r + 1] stays in bounds.
          if (have == 2) rank_limit = r + 20;
          if (have == limit) break;
        }
      }
    } else {
      // Longer lists would crowd the small set, so duplicates are found by searching the list
      // itself. No rank cut-off applies here.
      for (std::uint32_t o = 0; o < count && have < limit; ++o) {
        const std::uint32_t p = keys[order[o]] & 0xFFFF;
        bool seen = false;
        for (std::int32_t k = 0; k < have && !seen; ++k) seen = list[k] == p;
        if (!seen) list[have++] = static_cast<std::uint16_t>(p);
      }
    }
  }
  s->candidate_counts[row] = static_cast<std::uint8_t>(have);
}

// For each row, both tables are looked up, the candidates are scored as keys, the cheaper of
// keeping or switching the period is taken, and only then is the row entered in the tables. Parse
// state lives in locals and is written back after the loop, so a call with no rows leaves the
// caller's token and run untouched.
template <unsigned kWays>
void collect_rows(zbm_state* s, std::uint32_t* prev_token_io, std::uint32_t* run_io) {
  // This kernel keeps no literal total, so the count is marked negative, even when there are no
  // rows to scan.
  s->row_literals = -1;
  const std::uint32_t rows = zbm_kernel_row_count(s);
  if (rows == 0) return;

  const std::uint32_t history = static_cast<std::uint32_t>(s->params.history_depth);
  const std::uint32_t near_groups_max = static_cast<std::uint32_t>(s->params.near_span) / 16;
  const std::uint32_t history_keys = history >= 5 ? 7 : 3;
  const int recent_entries = history >= 5 ? 8 : 4;
  const std::uint32_t gen_hi = s->generation << 24;
  const std::uint32_t shift = s->hash_shift;
  std::uint32_t* const table = s->hash_table;
  std::uint32_t* const sparse = s->sparse_table;
  const std::uint32_t sparse_shift = s->sparse_shift;
  const std::uint32_t block_raw = s->block_raw;

  std::uint16_t recent[8];
  std::memcpy(recent, s->recent_periods, sizeof recent);
  std::uint32_t prev = *prev_token_io;
  std::uint32_t run = *run_io;
  std::uint32_t period = s->period;
  const std::uint8_t* row = s->src;
  std::uint64_t pos = s->src_done + s->block_pos;
  std::uint32_t block_pos = s->block_pos;
  std::int32_t i = s->row_count;

  // Lane j gathers the bytes at j, j + 1, j + 3 and j + 4 for the main table's hash; the sparse
  // one takes j, j + 2, j + 4 and j + 6. Offsets 4 to 7 therefore draw on the next row, up to byte
  // 13, which is why 16 bytes are loaded per row.
  const __m256i main_shuffle = _mm256_setr_epi8(0, 1, 3, 4, 1, 2, 4, 5, 2, 3, 5, 6, 3, 4, 6, 7, 4,
                                                5, 7, 8, 5, 6, 8, 9, 6, 7, 9, 10, 7, 8, 10, 11);
  const __m256i sparse_shuffle =
      _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 2, 4, 6, 8, 3, 5, 7, 9, 4, 6, 8, 10, 5, 7, 9, 11, 6,
                       8, 10, 12, 7, 9, 11, 13);
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(kZbmHashMul));
  const __m128i shift_v = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i sparse_shift_v = _mm_cvtsi32_si128(static_cast<int>(sparse_shift));

  std::uint32_t a = mismatch8(row, period);

  for (std::uint32_t r = 0; r < rows; ++r) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m256i cur2 = _mm256_broadcastsi128_si256(cur);
    alignas(32) std::uint32_t buckets[8];
    alignas(32) std::uint32_t sparse_buckets[8];
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(buckets),
        _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(cur2, main_shuffle), mul),
                         shift_v));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(sparse_buckets),
        _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(cur2, sparse_shuffle), mul),
                         sparse_shift_v));
    const std::uint32_t c = popcount(a);
    // Caps periods at the data already passed and at what fits the 16-bit period field of a key.
    const std::uint32_t reach = pos < 65535 ? static_cast<std::uint32_t>(pos) : 65535;
    const std::uint32_t here = gen_hi + (static_cast<std::uint32_t>(pos) & 0xFFFFFF);

    // The usable candidate periods in production order (history, main table, sparse table).
    alignas(32) std::uint32_t periods[8 + 8 * kWays + 32 + 8];
    std::uint32_t count = 0;
    const auto offer = [&](std::uint32_t p) {
      // The period is stored first and kept only if the count moves, which avoids a branch; a
      // rejected one is overwritten by the next. A period of 5 wraps to a huge value after
      // subtracting 8 and fails the test.
      periods[count] = p;
      count += (p - 8 <= reach - 8) ? 1 : 0;  // 8 <= p <= reach, in unsigned arithmetic
    };
    for (std::uint32_t k = 1; k <= history_keys; ++k) {
      // Entry 0 is skipped because a switch moves the new period to the front, and the period in
      // force is weighed separately through a.
      if (k < history) offer(recent[k]);
    }
    const auto offer_buckets = [&](const std::uint32_t* tab, const std::uint32_t* bk,
                                   std::uint32_t ways) {
      for (std::uint32_t block = 0; block < ways; block += 4) {
        const std::uint32_t entries = ways < 4 ? ways : 4;
        for (std::uint32_t half = 0; half < 8; half += 4) {
          for (std::uint32_t e = block; e < block + entries; ++e) {
            // With equal generation bytes the subtraction leaves the plain distance: position
            // 1000, offset 2 and a stored 402 give 600. A stored position ahead of this one wraps
            // to a huge value, which offer rejects.
            for (std::uint32_t j = half; j < half + 4; ++j) offer(here + j - tab[bk[j] * ways + e]);
          }
        }
      }
    };
    offer_buckets(table, buckets, kWays);
    offer_buckets(sparse, sparse_buckets, 4);

    alignas(32) std::uint32_t keys[8 + 8 * kWays + 32 + 8 + 1];
    std::uint32_t best = 0xFFFFFFFFu;
    if (count != 0) {
      // Fills the last group of eight with a period known to be usable, so its loads are valid and
      // the minimum cannot change. The count stays as it was, so the padding never reaches the
      // candidate list.
      for (std::uint32_t k = count; k % 8 != 0; ++k) periods[k] = periods[0];
      __m256i best_v = _mm256_set1_epi32(-1);
      for (std::uint32_t k = 0; k < count; k += 8) {
        const std::uint32_t* p = periods + k;
        const std::uint32_t m0 = mismatch16x2(row, cur2, p[0], p[1]);
        const std::uint32_t m1 = mismatch16x2(row, cur2, p[2], p[3]);
        const std::uint32_t m2 = mismatch16x2(row, cur2, p[4], p[5]);
        const std::uint32_t m3 = mismatch16x2(row, cur2, p[6], p[7]);
        const __m256i masks =
            _mm256_cvtepu16_epi32(_mm_setr_epi32(static_cast<int>(m0), static_cast<int>(m1),
                                                 static_cast<int>(m2), static_cast<int>(m3)));
        const __m256i k8 = keys8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)), masks);
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys + k), k8);
        best_v = _mm256_min_epu32(best_v, k8);
      }
      // Folds the eight lanes to one by halves, leaving the smallest key of the row.
      __m128i m =
          _mm_min_epu32(_mm256_castsi256_si128(best_v), _mm256_extracti128_si256(best_v, 1));
      m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0x4E));
      m = _mm_min_epu32(m, _mm_shuffle_epi32(m, 0xB1));
      best = static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
    }
    if (near_groups_max != 0) {
      // Keeps the scan within the passed data: at position 40 there are (40 - 8) / 16 = 2 groups,
      // covering periods 8 to 39. This relies on pos being at least 8.
      const std::uint64_t g_pos = (pos - 8) / 16;
      const std::uint32_t groups =
          g_pos < near_groups_max ? static_cast<std::uint32_t>(g_pos) : near_groups_max;
      if (groups != 0) {
        std::uint32_t p;
        const std::uint32_t eq = near_scan(row, groups, &p);
        if (eq != 0) {
          const std::uint32_t m = mismatch16(row, cur, p);
          const std::uint32_t rank = 4 * (8 - eq) + popcount(m >> 8 & 0xFF);
          const std::uint32_t key = p | (m & 0xFF) << 16 | rank << 24;
          // Overwrites the first padding key, if there is one; the array has a spare element for
          // the case where the groups were exactly full.
          keys[count++] = key;
          best = key < best ? key : best;
        }
      }
    }

    std::uint32_t chosen = period;
    std::uint32_t bitmap = a;
    std::uint32_t n = 0;
    std::uint32_t next = 0;
    bool have_next = false;
    // Cheap filter before the full costing. Without candidates best is all ones, its rank of 255
    // exceeds the largest bound of 40, and the period in force is kept with a as bitmap.
    if ((best >> 24) < 4 * c + 8) {
      const std::uint32_t p1 = best & 0xFFFF;
      const std::uint32_t a1 = best >> 16 & 0xFF;
      const std::uint32_t c1 = popcount(a1);
      // Period bytes the token brings along: none when unchanged, one below 256, otherwise two.
      // The commit step writes exactly this many.
      const std::uint32_t n1 = p1 == period ? 0 : (p1 < 256 ? 1 : 2);
      const std::uint32_t t1 = a1 * 4 + n1;
      const std::uint32_t t0 = a * 4;
      const bool free_code = run_free(run);
      const auto code_bits = [&](std::uint32_t t) { return t == prev && free_code ? 0u : 4u; };
      const auto rare_bits = [&](std::uint32_t t) {
        // Charges 6 bits for a token seen in fewer than one in 64 of the block's rows so far, as
        // it is less likely to be among the twelve coded tokens. At row 640 a count of 9 is
        // charged and 10 is not.
        return 64u * s->token_counts[t] < static_cast<std::uint32_t>(i) ? 6u : 0u;
      };
      const std::uint32_t keep_cost = code_bits(t0) + 8 * c + rare_bits(t0);
      // The 2^20 term outweighs every other cost, so a switch never wins with more literals than
      // keeping has, or with more than 6.
      const std::uint32_t switch_cost =
          code_bits(t1) + 8 * (c1 + n1) + rare_bits(t1) + (c1 > (c < 6 ? c : 6) ? (1u << 20) : 0u);
      bool take;
      std::uint32_t next0 = 0;
      std::uint32_t next1 = 0;
      // With a full next row in the block, each of its mismatches adds 2 bits. If keeping costs 28
      // with no next-row mismatch and switching costs 20 with five, it is 30 against 28 and the
      // period stays.
      if (block_pos + 16 <= block_raw) {
        next0 = mismatch16(row, cur, period) >> 8;
        next1 = mismatch16(row, cur, p1) >> 8;
        const std::uint32_t l0 = 2 * popcount(next0);
        const std::uint32_t l1 = 2 * popcount(next1);
        take = switch_cost + (l1 < 16 ? l1 : 16) < keep_cost + (l0 < 16 ? l0 : 16);
        have_next = true;
      } else {
        // Without a next row to consult, equal costs go to the choice with fewer literals.
        take = switch_cost < keep_cost || (switch_cost == keep_cost && c1 < c);
      }
      if (take) {
        chosen = p1;
        bitmap = a1;
        n = n1;
        next = next1;
      } else {
        next = next0;
      }
    }

    // Must come before period is updated below, since the list starts with the period in force
    // before this row.
    if (i < static_cast<std::int32_t>(kZbmRowsMax)) record_candidates(s, i, period, keys, count);

    s->row_tokens[i] = zbm_token{static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(n)};
    s->row_periods[i] = static_cast<std::uint16_t>(chosen);
    if (chosen != period) {
      zbm_recent_to_front(recent, static_cast<std::uint16_t>(chosen), recent_entries);
      period = chosen;
    }

    const std::uint32_t slot = zbm_row_slot<kWays>(pos);
    const std::uint32_t value = here;
    // Entered only after the lookups, so the row does not displace an older entry before it has
    // been offered. All eight offsets use the same slot number; if two share a bucket, the later
    // offset stays.
    for (std::uint32_t j = 0; j < 8; ++j) table[buckets[j] * kWays + slot] = value + j;
    const std::uint32_t sparse_slot = zbm_row_slot<4>(pos);
    for (std::uint32_t j = 0; j < 8; ++j) sparse[sparse_buckets[j] * 4 + sparse_slot] = value + j;

    const std::uint32_t token = bitmap * 4 + n;
    // Counted after costing, so rare_bits sees earlier rows only. The commit step later picks its
    // twelve coded tokens from these counts.
    s->token_counts[token] += 1;
    run = token == prev ? run + 1 : 1;
    prev = token;

    ++i;
    row += 8;
    pos += 8;
    block_pos += 8;
    // The look-ahead already compared this row with the chosen period, so its mask is reused;
    // otherwise it is computed afresh.
    a = have_next ? next & 0xFF : mismatch8(row, period);
  }

  std::memcpy(s->recent_periods, recent, sizeof recent);
  s->period = static_cast<std::uint16_t>(period);
  s->row_count = i;
  s->src = row;
  s->block_pos = block_pos;
  // The mark only ever moves forward.
  if (pos > s->hashed_to) s->hashed_to = static_cast<std::uint32_t>(pos);
  *prev_token_io = prev;
  *run_io = run;
}

}  // namespace

// The suffix is the main table's entries per bucket. It sets the index stride, so the kernel
// called must match the layout the table was filled with; the sparse table has four in each
// variant.
void zbm_scan_rows_collect_1(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  collect_rows<1>(s, t, r);
}
void zbm_scan_rows_collect_2(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  collect_rows<2>(s, t, r);
}
void zbm_scan_rows_collect_4(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  collect_rows<4>(s, t, r);
}
void zbm_scan_rows_collect_8(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  collect_rows<8>(s, t, r);
}
void zbm_scan_rows_collect_16(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  collect_rows<16>(s, t, r);
}

std::int32_t zbm_collect_parse(zbm_state* s, const std::uint8_t* block) {
  // Rows the parse does not record keep a count of 0, so lists left from an earlier block are not
  // mistaken for current ones.
  std::memset(s->candidate_counts, 0, sizeof s->candidate_counts);
  s->collect = 1;
  const std::int32_t literals = zbm_parse_block(s, block);
  // Reset whatever the result, so that later parses do not run in collect mode.
  s->collect = 0;
  return literals;
}
