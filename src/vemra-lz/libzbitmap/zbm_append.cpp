// Append strategy: a collect parse gathers candidate periods per row, then each pass finds the
// cheapest sequence of candidates under a bit-cost model (literals, period bytes, bitmap bytes;
// the tokens the previous pass's commit coded are priced without their bitmap byte), rebuilds
// the rows from it and sizes them exactly; the smallest result is committed.
#include "vemra-lz/libzbitmap/zbm_append.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_collect.h"
#include "vemra-lz/libzbitmap/zbm_commit.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

// One above the largest reachable cost, so adding bits to an unreachable cost can never make it
// look reachable.
constexpr std::int64_t kUnreachable = 0x40000000;
constexpr std::int64_t kReachableMax = 0x3FFFFFFF;

// Copies of a parse kept while its trial commit runs (the commit zeroes the chosen tokens'
// counts).
struct RowsCopy {
  zbm_token tokens[kZbmRowsMax];
  std::uint16_t periods[kZbmRowsMax];
  std::uint16_t counts[1024];
};

void save_rows(const zbm_state* s, RowsCopy* c) {
  const auto rows = static_cast<std::size_t>(s->row_count);
  std::memcpy(c->tokens, s->row_tokens, rows * sizeof(zbm_token));
  std::memcpy(c->periods, s->row_periods, rows * 2);
  std::memcpy(c->counts, s->token_counts, sizeof c->counts);
}

void keep_as_best(zbm_state* s, const RowsCopy& c, std::uint64_t size) {
  const auto rows = static_cast<std::size_t>(s->row_count);
  s->best_size = size;
  s->best_row_count = s->row_count;
  std::memcpy(s->best_row_tokens, c.tokens, rows * sizeof(zbm_token));
  std::memcpy(s->best_row_periods, c.periods, rows * 2);
  std::memcpy(s->best_token_counts, c.counts, sizeof c.counts);
}

// Shortest path over (row, candidate); fills path_periods. False when no path is reachable.
bool shortest_path(zbm_state* s, std::int32_t first, std::int32_t last) {
  // Two rows of costs are enough, since the way back is kept in candidate_links and row_best_link
  // rather than in the costs.
  std::int64_t costs_a[256];
  std::int64_t costs_b[256];
  std::int64_t* prev_cost = costs_a;
  std::int64_t* cur_cost = costs_b;
  const std::int32_t limit = s->candidate_limit;
  const std::uint8_t* block = s->src_base + s->src_done;
  // Costs are in bits. A token is indexed by its bitmap b times 4 plus n, the number of period
  // bytes it brings (0 to 2).
  const auto bitmap_byte = [&](std::uint32_t b, std::uint32_t n) -> std::int64_t {
    return s->cheap_tokens[b * 4 + n] ? 0 : 8;
  };

  std::int32_t prev_count = 0;
  const std::uint16_t* prev_list = nullptr;
  for (std::int32_t r = first; r <= last; ++r) {
    const std::int32_t count = s->candidate_counts[r];
    // A row without candidates breaks every path; the caller then falls back to zbm_parse_block.
    if (count == 0) return false;
    const std::uint16_t* list = s->candidate_periods + static_cast<std::ptrdiff_t>(r) * limit;
    std::uint8_t* links = s->candidate_links + static_cast<std::ptrdiff_t>(r) * limit;
    const std::uint64_t pos = s->src_done + 8 * static_cast<std::uint64_t>(r);
    const std::uint32_t left = s->block_raw - 8 * static_cast<std::uint32_t>(r);
    const std::uint32_t w = left < 8 ? left : 8;
    const std::uint8_t* row = block + 8 * r;
    std::int64_t m = 0;
    std::int32_t g = 0;
    if (r != first) {
      // The cheapest predecessor is the same for every candidate of this row, so it is found once.
      // Its index, the first on ties, goes to row_best_link, which a link of 255 refers to.
      m = prev_cost[0];
      for (std::int32_t e = 1; e < prev_count; ++e) {
        if (prev_cost[e] < m) {
          m = prev_cost[e];
          g = e;
        }
      }
      s->row_best_link[r] = static_cast<std::uint8_t>(g);
    }
    for (std::int32_t k = 0; k < count; ++k) {
      const std::uint32_t p = list[k];
      links[k] = 255;
      // A period beyond pos would read before the start of the input, and one below 8 would stop
      // the process in zbm_append_new_bitmap.
      if (p < 8 || p > pos) {
        cur_cost[k] = kUnreachable;
        continue;
      }
      const std::uint32_t b = zbm_row_bitmap(row, p, w);
      const std::int64_t literals = 8 * __builtin_popcount(b);
      const std::uint32_t n = p < 256 ? 1 : 2;
      // A block starts with period 8 in effect, so choosing 8 here needs no period byte. With
      // three literals and no cheap token, period 8 costs 24 + 0 + 8 = 32 bits and period 300
      // costs 24 + 16 + 8 = 48.
      if (r == first) {
        const std::uint32_t n0 = p == 8 ? 0 : n;
        cur_cost[k] = literals + 8 * n0 + bitmap_byte(b, n0);
        continue;
      }
      // The price of coming from the cheapest predecessor and writing the period. Keeping the same
      // period from a dearer predecessor can still win: with m = 40, p = 20 and no cheap token
      // this is 40 + 8 + 8 = 56, while a predecessor at 44 that already has period 20 gives 44 + 8
      // = 52.
      std::int64_t taken = m + 8 * n + bitmap_byte(b, n);
      for (std::int32_t e = 0; e < prev_count; ++e) {
        if (prev_list[e] != p) continue;
        if (prev_cost[e] <= kReachableMax) {
          const std::int64_t keep = prev_cost[e] + bitmap_byte(b, 0);
          if (keep < taken) {
            taken = keep;
            links[k] = static_cast<std::uint8_t>(e);
          }
        }
        break;
      }
      // The literals cost the same whichever predecessor wins, so they are added after the choice.
      cur_cost[k] = taken + literals;
    }
    prev_count = count;
    prev_list = list;
    // After the swap prev_cost holds the row just priced, and after the last row it holds the
    // final costs.
    std::int64_t* t = prev_cost;
    prev_cost = cur_cost;
    cur_cost = t;
  }

  std::int32_t g = 0;
  for (std::int32_t e = 1; e < prev_count; ++e) {
    if (prev_cost[e] < prev_cost[g]) g = e;
  }
  if (prev_cost[g] > kReachableMax) return false;
  // Walks back from the cheapest end: g is the candidate index in row r, and its link gives the
  // index in row r - 1. The first row has no link, so its period is stored after the loop.
  for (std::int32_t r = last; r > first; --r) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * limit;
    s->path_periods[r] = s->candidate_periods[at + g];
    const std::uint8_t l = s->candidate_links[at + g];
    g = l == 255 ? s->row_best_link[r] : l;
  }
  s->path_periods[first] = s->candidate_periods[static_cast<std::ptrdiff_t>(first) * limit + g];
  return true;
}

}  // namespace

std::int32_t zbm_append_new_bitmap(zbm_state* s, std::int32_t first) {
  const std::uint8_t* const block = s->src_base + s->src_done;
  s->src = block;
  s->block_pos = 0;
  s->period = 8;
  s->row_count = 0;
  std::memset(s->token_counts, 0, sizeof s->token_counts);
  std::int32_t literals = 0;
  // Nothing precedes the stream's first row, so all its eight bytes are literals: bitmap 0xFF,
  // period 8, no period bytes.
  if (first == 1) {
    s->row_tokens[0] = zbm_token{0xFF, 0};
    s->row_periods[0] = 8;
    s->token_counts[0xFF * 4] = 1;
    s->row_count = 1;
    s->src += 8;
    s->block_pos = 8;
    literals = 8;
  }
  for (std::int32_t r = first; s->block_pos < s->block_raw; ++r) {
    const std::uint32_t p = s->path_periods[r];
    if (p < 8) {
      std::fprintf(stderr, "zbm_append_new_bitmap: Assertion `period >= 8' failed.\n");
      std::abort();
    }
    const std::uint32_t left = s->block_raw - s->block_pos;
    // The last row may be shorter than 8 bytes; its bitmap then uses only the low w bits.
    const std::uint32_t w = left < 8 ? left : 8;
    const std::uint32_t b = zbm_row_bitmap(s->src, p, w);
    // Period bytes are needed only on a change from the previous row. Periods 8, 200, 200, 300
    // after a starting 8 give n = 0, 1, 0, 2.
    const std::uint32_t n = p == s->period ? 0 : (p <= 255 ? 1 : 2);
    s->row_tokens[s->row_count] =
        zbm_token{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(n)};
    s->row_periods[s->row_count] = static_cast<std::uint16_t>(p);
    s->row_count += 1;
    s->token_counts[b * 4 + n] += 1;
    s->period = static_cast<std::uint16_t>(p);
    s->src += w;
    s->block_pos += w;
    literals += __builtin_popcount(b);
  }
  return literals;
}

std::int32_t zbm_strategy_append(zbm_state* s) {
  // More than 14 bytes must be left, which also covers the nine reserved below.
  if (s->dst_limit - s->dst <= 14) return kZbmStore;
  std::uint8_t* const block_start = s->dst - 6;
  // Parsing and rebuilding move s->src, so the block's start is kept for the later passes and the
  // literals.
  const std::uint8_t* const block = s->src;
  s->dst += 9;
  s->block_size += 9;
  s->best_size = 0;
  s->collected = 0;
  // With no cheap tokens yet, the first path search charges every row its bitmap byte.
  std::memset(s->cheap_tokens, 0, sizeof s->cheap_tokens);
  const std::int32_t first = s->src_done == 0 ? 1 : 0;

  RowsCopy copy;
  for (std::int32_t pass = 0; pass < s->params.passes; ++pass) {
    // The candidates are collected once and serve all passes. Their row count is kept apart
    // because every parse or rebuild sets row_count anew.
    if (s->collected == 0) {
      if (zbm_collect_parse(s, block) < 0) break;
      s->collected = 1;
      s->collected_rows = s->row_count;
    }
    std::int32_t literals;
    // The search needs at least three rows free to choose; in the stream's first block row 0 is
    // fixed, so that means four rows in all.
    if (s->collected_rows - first >= 3 && shortest_path(s, first, s->collected_rows - 1)) {
      literals = zbm_append_new_bitmap(s, first);
    } else {
      literals = zbm_parse_block(s, block);
      if (literals < 0) break;
    }
    save_rows(s, &copy);
    const std::uint64_t size = zbm_trial_size(s, literals);
    // A size of 0 never becomes the best, and on equal sizes the earlier pass stays.
    if (size != 0 && (s->best_size == 0 || size < s->best_size)) keep_as_best(s, copy, size);
  }
  if (s->best_size == 0) return kZbmStore;

  // The state holds the last pass's rows, which need not be the best ones, so the winner is put
  // back before anything is written.
  s->row_count = s->best_row_count;
  const auto rows = static_cast<std::size_t>(s->row_count);
  std::memcpy(s->row_tokens, s->best_row_tokens, rows * sizeof(zbm_token));
  std::memcpy(s->row_periods, s->best_row_periods, rows * 2);
  std::memcpy(s->token_counts, s->best_token_counts, sizeof s->token_counts);
  const std::int32_t written = zbm_write_literals(s, block, -1);
  if (written != 0) return written;
  return zbm_commit_block(s, block_start);
}
