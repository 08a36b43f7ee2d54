/*
 * Chooses a period and a mismatch bitmap for each 8-byte row, one byte at a time, as the plain
 * model for the vector kernels. A row whose current period leaves too many differing bytes gathers
 * candidates from the recent periods, the hash table and the near periods, packs each into an
 * integer key and takes the smallest. A cost comparison then decides between that candidate and
 * the current period. Recording the row updates the period, tables, counts and token run that the
 * next row reads, so rows must be handled in order.
 */
#include "reference_kernel.h"

#include <algorithm>
#include <vector>

#include "vemra-lz/libzbitmap/zbm_kernels.h"

namespace {

struct Mismatch {
  std::uint32_t bitmap;  // row bytes that differ
  std::uint32_t next;    // bytes of the next row that differ
};

// Reads 16 bytes at the row and 16 at p bytes before it, so both ranges must be readable. Bit j
// stands for byte j.
Mismatch compare(const std::uint8_t* row, std::uint32_t p) {
  Mismatch m{0, 0};
  for (int j = 0; j < 8; ++j) {
    if (row[j] != row[j - static_cast<int>(p)]) m.bitmap |= 1u << j;
    if (row[8 + j] != row[8 + j - static_cast<int>(p)]) m.next |= 1u << j;
  }
  return m;
}

int bits(std::uint32_t v) { return __builtin_popcount(v); }

}  // namespace

void reference_scan_rows(zbm_state* s, bool wide, std::uint32_t* prev_token, std::uint32_t* run) {
  s->row_literals = -1;
  // Fixed before the loop moves block_pos. With only 15 bytes left it is 0, and nothing but
  // row_literals changes.
  const std::uint32_t rows = zbm_kernel_row_count(s);
  const std::uint32_t ways =
      s->params.ways == 1 || s->params.ways == 2 || s->params.ways == 4 || s->params.ways == 8
          ? static_cast<std::uint32_t>(s->params.ways)
          : 16;
  // Lies above every possible rank, at most 44 wide and 9 narrow, so a flagged key loses to any
  // usable one and also fails the threshold below.
  const std::uint32_t flag = wide ? 1u << 30 : 1u << 31;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t pos = s->src_done + s->block_pos;
    const std::uint8_t* row = s->src;
    const std::uint32_t i = static_cast<std::uint32_t>(s->row_count);
    const std::uint32_t P = s->period;
    const Mismatch cur = compare(row, P);
    const std::uint32_t a = cur.bitmap;
    const std::uint32_t c = static_cast<std::uint32_t>(bits(a));

    std::uint32_t buckets[8];
    std::uint32_t sparse_buckets[8];
    for (int j = 0; j < 8; ++j) {
      const std::uint8_t* q = row + j;
      const std::uint32_t key =
          q[0] | q[1] << 8 | q[3] << 16 | static_cast<std::uint32_t>(q[4]) << 24;
      // The product wraps modulo 2^32 and its top bits pick the bucket.
      buckets[j] = (key * 0x9E3779B1u) >> s->hash_shift;
      const std::uint32_t skey =
          q[0] | q[2] << 8 | q[4] << 16 | static_cast<std::uint32_t>(q[6]) << 24;
      sparse_buckets[j] = (skey * 0x9E3779B1u) >> s->sparse_shift;
    }

    std::uint32_t chosen = P;
    std::uint32_t bitmap = a;
    std::uint32_t n = 0;
    if (c > static_cast<std::uint32_t>(s->params.keep_literals)) {
      // A period may not reach before the input's start and must fit the 16 bits it is stored in.
      const std::uint64_t reach = std::min<std::uint64_t>(pos, 65535);
      const auto usable = [&](std::uint32_t p) { return p >= 8 && p <= reach; };
      const auto key_for = [&](std::uint32_t p) {
        const bool ok = usable(p);
        // An unusable period is still compared, at distance 8, which keeps the reads inside the
        // input; pos must be at least 8 here.
        const std::uint32_t q = ok ? p : 8;
        const Mismatch m = compare(row, q);
        // With period 300, 2 differing bytes here and 3 in the next row, the wide rank is 4 * 2 +
        // 3 + 4 = 15 and the narrow one 2 + 1 = 3.
        std::uint32_t rank = wide ? 4 * bits(m.bitmap) + bits(m.next) + (q > 255 ? 4 : 0)
                                  : bits(m.bitmap) + (q > 255 ? 1 : 0);
        // The minimum therefore means lowest rank, then lowest bitmap, then shortest period.
        return q | m.bitmap << 16 | rank << 24 | (ok ? 0 : flag);
      };
      std::vector<std::uint32_t> keys;
      const std::uint32_t depth = static_cast<std::uint32_t>(s->params.history_depth);
      const std::uint32_t max_entry = wide ? 7 : 3;
      for (std::uint32_t k = 1; k < depth && k <= max_entry; ++k)
        keys.push_back(key_for(s->recent_periods[k]));
      for (std::uint32_t j = 0; j < 8; ++j) {
        for (std::uint32_t e = 0; e < ways; ++e) {
          const std::uint32_t entry = s->hash_table[buckets[j] * ways + e];
          // In generation 1 at pos 800 with j = 2, an entry for position 500 gives 302. A zeroed
          // entry comes out at 2^24 or more, beyond any reach.
          const std::uint32_t p =
              (s->generation << 24) + static_cast<std::uint32_t>(pos % (1u << 24)) + j - entry;
          keys.push_back(key_for(p));
        }
      }
      if (s->params.near_span >= 16) {
        // Keeps the longest near period below pos: at pos 40 with span 32, G is 2 and periods 8 to
        // 39 are tried.
        const std::uint64_t G = std::min<std::uint64_t>((pos - 8) / 16, s->params.near_span / 16);
        std::uint32_t best_score = 0xFFFFFFFF;
        std::uint32_t best_p = 8;
        for (std::uint32_t p = 8; p < 8 + 16 * G; ++p) {
          const int diff = bits(compare(row, p).bitmap);
          const std::uint32_t score =
              wide ? diff * 256 + (p - 8) : std::min(diff, 7) * 32 + (p - 8);
          if (score < best_score) {
            best_score = score;
            best_p = p;
          }
        }
        // A wide score of 2048 is 8 * 256, so not one byte matched at any near period.
        const bool unusable = G == 0 || (wide ? best_score >= 2048 : best_score == 255);
        if (!unusable) {
          const Mismatch m = compare(row, best_p);
          // Unlike key_for, adds nothing for periods above 255, which a wide span of 256 can
          // reach.
          const std::uint32_t rank = wide ? 4 * bits(m.bitmap) + bits(m.next)
                                          : static_cast<std::uint32_t>(std::min(bits(m.bitmap), 7));
          keys.push_back(best_p | m.bitmap << 16 | rank << 24);
        } else {
          keys.push_back(key_for(0));  // unusable: compared at period 8 with the flag
        }
      }
      const std::uint32_t best =
          keys.empty() ? 0xFFFFFFFF : *std::min_element(keys.begin(), keys.end());
      const std::uint32_t top = best >> 24;
      if (top < (wide ? 4 * c + 8 : c)) {
        const std::uint32_t p1 = best & 0xFFFF;
        const std::uint32_t a1 = best >> 16 & 0xFF;
        const std::uint32_t c1 = wide ? bits(a1) : top - (p1 > 255 ? 1 : 0);
        // Bytes needed to write the period: none if unchanged, one below 256, otherwise two.
        const std::uint32_t n1 = p1 == P ? 0 : (p1 < 256 ? 1 : 2);
        const std::uint32_t t1 = a1 * 4 + n1;
        const std::uint32_t t0 = a * 4;
        const auto code = [&](std::uint32_t t) {
          // A token continuing a run of 3 or more costs nothing, except at lengths 18, 33, 48 and
          // so on: free at 17, 4 at 18, free again at 19.
          const bool free = t == *prev_token && *run >= 3 && !(*run >= 18 && (*run - 3) % 15 == 0);
          return free ? 0u : 4u;
        };
        // Charges a token seen in fewer than one of 64 rows: at row 640, a count of 9 costs 6 and
        // a count of 10 nothing.
        const auto rare = [&](std::uint32_t t) { return 64u * s->token_counts[t] < i ? 6u : 0u; };
        const std::uint32_t K = code(t0) + 8 * c + rare(t0);
        // The 2^20 term rules out a candidate with more literals than the current period, or with
        // 7 or more.
        const std::uint32_t S =
            code(t1) + 8 * (c1 + n1) + rare(t1) + (c1 > std::min(c, 6u) ? 1u << 20 : 0);
        bool take;
        // While a whole next row lies in the block, its mismatches count too and a tie keeps the
        // period. Otherwise a tie goes to fewer literals.
        if (s->block_pos + 16 <= s->block_raw) {
          const std::uint32_t l = bits(compare(row, P).next);
          const std::uint32_t l1 = bits(compare(row, p1).next);
          take = S + std::min(2 * l1, 16u) < K + std::min(2 * l, 16u);
        } else {
          take = S < K || (S == K && c1 < c);
        }
        if (take) {
          chosen = p1;
          bitmap = a1;
          n = n1;
        }
      }
    }
    s->row_tokens[i] = zbm_token{static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(n)};
    s->row_periods[i] = static_cast<std::uint16_t>(chosen);
    s->row_count = static_cast<std::int32_t>(i + 1);
    if (chosen != P) {
      const int entries = wide && s->params.history_depth >= 5 ? 8 : 4;
      int at = -1;
      for (int k = 1; k < entries; ++k) {
        if (s->recent_periods[k] == chosen) {
          at = k;
          break;
        }
      }
      // An absent period pushes out the last entry: {10, 11, 12, 13} with 99 becomes {99, 10, 11,
      // 12}, but with 12 it becomes {12, 10, 11, 13}.
      if (at < 0) at = entries - 1;
      for (int k = at; k > 0; --k) s->recent_periods[k] = s->recent_periods[k - 1];
      s->recent_periods[0] = static_cast<std::uint16_t>(chosen);
    }
    s->period = static_cast<std::uint16_t>(chosen);
    // Derived from the row number, so the slot needs no stored counter and all eight positions
    // share it.
    const std::uint32_t shash = static_cast<std::uint32_t>(pos / 8) * 0x9E3779B1u;
    std::uint32_t slot = 0;
    switch (ways) {
      case 1:
        slot = 0;
        break;
      case 2:
        slot = shash >> 30 & 1;
        break;
      case 4:
        slot = shash >> 30;
        break;
      case 8:
        slot = (shash >> 28) % 8;
        break;
      default:
        slot = shash >> 28;
        break;
    }
    for (std::uint32_t j = 0; j < 8; ++j) {
      const std::uint32_t value =
          (s->generation << 24) + static_cast<std::uint32_t>(pos % (1u << 24)) + j;
      // Stored only after the lookups, so a row can't find itself. If several positions share a
      // bucket, the highest j remains.
      s->hash_table[buckets[j] * ways + slot] = value;
      if (s->sparse_table != nullptr)
        s->sparse_table[sparse_buckets[j] * 4 + (shash >> 30)] = value;
    }
    const std::uint32_t token = bitmap * 4 + n;
    // Counted after the choice, so a row's own token does not affect its cost.
    s->token_counts[token] += 1;
    *run = token == *prev_token ? *run + 1 : 1;
    *prev_token = token;
    s->src += 8;
    s->block_pos += 8;
    s->hashed_to = std::max<std::uint32_t>(s->hashed_to, static_cast<std::uint32_t>(pos + 8));
  }
}
