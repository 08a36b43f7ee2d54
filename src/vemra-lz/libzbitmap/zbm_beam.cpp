// Beam strategy: the collect parse gives a greedy result and candidate periods per row; a beam
// search over the rows, pricing literals, period bytes, bitmap bytes and the run-coded code
// nibbles under the greedy result's coded tokens, looks for a cheaper choice of periods. The
// smaller of the two (the greedy one on ties) is committed.
#include "vemra-lz/libzbitmap/zbm_beam.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vemra-lz/libzbitmap/zbm_append.h"
#include "vemra-lz/libzbitmap/zbm_collect.h"
#include "vemra-lz/libzbitmap/zbm_commit.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

constexpr std::int64_t kReachableMax = 0x3FFFFFFF;
// Lies above 15, so a state carrying it never enters the index by code.
constexpr std::uint16_t kNoCode = 1023;
// At most 255 candidates of the row plus 64 periods from the beam. Two trials for each move make
// 638, which fits the ten index bits of the wide selection key.
constexpr std::uint32_t kMaxMoves = 255 + 64;
constexpr std::uint32_t kMaxBeam = 64;

// One kept state of a row: its period and the index of its parent in the previous row's beam. A
// byte holds that index because a beam has at most 64 states.
struct PathEntry {
  std::uint16_t period;
  std::uint8_t parent;
  std::uint8_t zero;
};
static_assert(sizeof(PathEntry) == 4);

// A hash slot that counts as filled only while its stamp is the current row's. Stamps are row + 1,
// so the zeroed table matches no row.
struct PeriodMark {
  std::uint16_t period;
  std::uint16_t stamp;
};
static_assert(sizeof(PeriodMark) == 4);

// Whether a run of this length grows by one more row without another code nibble. Growing from 1
// or 2 costs a nibble, from 3 to 17 it is free, from 18 it costs one, from 19 to 32 it is free
// again, and from 33 it costs one.
inline bool run_free(std::uint32_t run) { return run >= 3 && !(run >= 18 && (run - 3) % 15 == 0); }

// Which of two candidate parents gives the better successor: lower cost, longer run, lower
// state index.
struct Pick {
  std::int64_t cost = 0;
  std::uint32_t run = 0;
  std::int32_t state = -1;
  void offer(std::int64_t c, std::uint32_t r, std::int32_t st) {
    if (state < 0 || c < cost || (c == cost && (r > run || (r == run && st < state)))) {
      cost = c;
      run = r;
      state = st;
    }
  }
};

}  // namespace

// Both branches leave the best `width` trials in `out` in ascending order of cost, then longer
// run, then smaller period, then creation. beam_search relies on that order: state 0 is the
// cheapest. `out` must not overlap `trials`, which is still read while `out` is filled.
std::uint32_t zbm_beam_select(const zbm_trial* trials, std::uint32_t count, std::uint32_t width,
                              zbm_trial* out) {
  if (width <= 16) {
    // Bounded insertion on one integer per trial that orders like `ahead` (costs of kept paths
    // stay below 2^30, runs and periods below 2^16); equal keys keep their creation order.
    const auto rank = [](const zbm_trial& t) {
      // The run is subtracted so that a longer one gives a smaller key: at equal cost, run 3 gives
      // 0xFFFC and sorts before run 1 with 0xFFFE.
      return static_cast<std::uint64_t>(t.cost) << 32 |
             static_cast<std::uint64_t>(0xFFFFu - t.run) << 16 | t.period;
    };
    std::uint64_t ranks[16];
    std::uint16_t picks[16];
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t key = rank(trials[k]);
      // When the list is full, a key no better than the last is turned away; otherwise the last
      // entry makes room.
      if (kept == width) {
        if (key >= ranks[kept - 1]) continue;
        --kept;
      }
      std::uint32_t at = kept;
      // The strict comparison stops behind equal keys, which keeps the earlier trial in front.
      while (at > 0 && key < ranks[at - 1]) {
        ranks[at] = ranks[at - 1];
        picks[at] = picks[at - 1];
        --at;
      }
      ranks[at] = key;
      picks[at] = static_cast<std::uint16_t>(k);
      ++kept;
    }
    for (std::uint32_t k = 0; k < kept; ++k) out[k] = trials[picks[k]];
    return kept;
  }
  std::uint64_t keys[2 * kMaxMoves];
  for (std::uint32_t k = 0; k < count; ++k) {
    // These limits match the widths of the key's fields; a larger value would spill into the
    // neighbouring field and spoil the order.
    if (!(trials[k].cost >= 0 && trials[k].cost < (1L << 24) && trials[k].run < 8192)) {
      std::fprintf(stderr,
                   "zbm_beam_select: Assertion `trials[k].cost >= 0 && trials[k].cost < (1L << "
                   "24) && trials[k].run < 8192' failed.\n");
      std::abort();
    }
    // From the top: cost in 24 bits, inverted run in 13, period in 16, trial index in the low 10.
    // The index makes every key different, so the result does not depend on how the library orders
    // equal elements.
    keys[k] = static_cast<std::uint64_t>(trials[k].cost) << 39 |
              static_cast<std::uint64_t>(8191 - trials[k].run) << 26 |
              static_cast<std::uint64_t>(trials[k].period) << 10 | k;
  }
  std::uint32_t kept = count;
  if (count > width) {
    // Moves the `width` smallest keys to the front unsorted, so only those need the full sort.
    std::nth_element(keys, keys + width, keys + count);
    kept = width;
  }
  std::sort(keys, keys + kept);
  for (std::uint32_t k = 0; k < kept; ++k) out[k] = trials[keys[k] & 0x3FF];
  return kept;
}

namespace {

// Runs the beam search over rows first .. last and traces the best path into path_periods.
// False when a row yields no successor.
bool beam_search(zbm_state* s, std::int32_t first, std::int32_t last) {
  const std::uint32_t width = static_cast<std::uint32_t>(s->params.beam_width);
  const std::int32_t limit = s->candidate_limit;
  const std::uint8_t* const block = s->src_base + s->src_done;
  auto* const path = reinterpret_cast<PathEntry*>(s->beam_path);
  auto* const marks = reinterpret_cast<PeriodMark*>(s->period_marks);
  std::memset(marks, 0, 1024 * sizeof(PeriodMark));

  zbm_trial beam[kMaxBeam];
  std::uint32_t beam_count = 1;
  // The search starts from a single state of cost 0 with period 8, the period in effect at a
  // block's start. In the stream's first block the fixed row 0 has already coded bitmap 0xFF, so
  // its code begins with a run of 1.
  beam[0] = zbm_trial{};
  beam[0].period = 8;
  if (s->src_done == 0) {
    beam[0].code = s->code_map[0xFF];
    beam[0].run = 1;
  } else {
    beam[0].code = kNoCode;
    beam[0].run = 0;
  }

  std::uint16_t moves[kMaxMoves];
  zbm_trial trials[2 * kMaxMoves];
  // The period index has four slots for each beam state, so probing meets a free one. Masking in
  // place of a remainder relies on `width` being a power of two.
  const std::uint32_t index_mask = 4 * width - 1;
  std::uint16_t index_key[4 * kMaxBeam];
  std::uint16_t index_head[4 * kMaxBeam];
  std::uint16_t chain_next[kMaxBeam];

  for (std::int32_t r = first; r <= last; ++r) {
    const std::uint64_t pos = s->src_done + 8 * static_cast<std::uint64_t>(r);
    const std::uint32_t left = s->block_raw - 8 * static_cast<std::uint32_t>(r);
    const std::uint32_t w = left < 8 ? left : 8;
    const std::uint8_t* const row = block + 8 * r;
    const auto stamp = static_cast<std::uint16_t>(r + 1);

    // Moves: the row's candidates, then the beam's periods, each once.
    std::uint32_t move_count = 0;
    const auto add_move = [&](std::uint32_t p) {
      if (p < 8 || p > pos) return;
      std::uint32_t slot = (p * kZbmHashMul) >> 22;
      // A slot stamped by an earlier row counts as empty and is overwritten, which spares clearing
      // the table for every row.
      while (marks[slot].stamp == stamp) {
        if (marks[slot].period == p) return;
        slot = (slot + 1) & 1023;
      }
      marks[slot] = PeriodMark{static_cast<std::uint16_t>(p), stamp};
      moves[move_count++] = static_cast<std::uint16_t>(p);
    };
    const std::uint16_t* list = s->candidate_periods + static_cast<std::ptrdiff_t>(r) * limit;
    for (std::uint32_t k = 0; k < s->candidate_counts[r]; ++k) add_move(list[k]);
    // Adding the beam's own periods lets a state carry on with its period even where the row's
    // candidates do not list it.
    for (std::uint32_t k = 0; k < beam_count; ++k) add_move(beam[k].period);

    // Indexes of the beam: by period (chains in beam order), by code and run class, and alt.
    for (std::uint32_t k = 0; k <= index_mask; ++k) {
      // Key 0 can mark an empty slot because the beam's periods are never below 8.
      index_key[k] = 0;
      index_head[k] = 0xFFFF;
    }
    std::uint16_t chain_tail[4 * kMaxBeam];
    // Indexed by code, then run class (0: the next repeat is free, 1: it costs a nibble). Each
    // pair holds the first two states with different periods, so whatever period a move has, one
    // of a full pair differs from it.
    std::int32_t by_code[16][2][2];
    for (auto& c : by_code) {
      for (auto& cls : c) cls[0] = cls[1] = -1;
    }
    std::int32_t alt = -1;
    for (std::uint32_t k = 0; k < beam_count; ++k) {
      const zbm_trial& t = beam[k];
      std::uint32_t slot = ((t.period * 0x9E37u) >> 8) & index_mask;
      while (index_key[slot] != 0 && index_key[slot] != t.period) slot = (slot + 1) & index_mask;
      chain_next[k] = 0xFFFF;
      if (index_key[slot] == 0) {
        index_key[slot] = t.period;
        index_head[slot] = static_cast<std::uint16_t>(k);
      } else {
        // States of equal period are linked in beam order, and chain_tail remembers where to
        // append. With periods 8, 20, 8 in the beam, the chain for 8 is 0, then 2.
        chain_next[chain_tail[slot]] = static_cast<std::uint16_t>(k);
      }
      chain_tail[slot] = static_cast<std::uint16_t>(k);
      if (t.code <= 15) {
        std::int32_t* entry = by_code[t.code][run_free(t.run) ? 0 : 1];
        if (entry[0] < 0) {
          entry[0] = static_cast<std::int32_t>(k);
        } else if (entry[1] < 0 && beam[entry[0]].period != t.period) {
          entry[1] = static_cast<std::int32_t>(k);
        }
      }
      // The cheapest state whose period differs from the best state's; it stands in as parent when
      // a move has the period of beam[0].
      if (alt < 0 && t.period != beam[0].period) alt = static_cast<std::int32_t>(k);
    }

    std::uint32_t trial_count = 0;
    for (std::uint32_t m = 0; m < move_count; ++m) {
      const std::uint32_t p = moves[m];
      const std::uint32_t b = zbm_row_bitmap(row, p, w);
      const std::int64_t literals = 8 * __builtin_popcount(b);
      const auto price = [&](const zbm_trial& from, std::uint32_t code, std::int64_t base,
                             std::uint32_t* run) {
        const bool same = code == from.code;
        *run = same ? from.run + 1u : 1u;
        // For a parent of cost 100 with run 3 and a base of 24, the same code gives 124 and run 4,
        // while another code gives 128 and run 1.
        return from.cost + base + (same && run_free(from.run) ? 0 : 4);
      };

      // Keep: from the states that already have period p.
      Pick keep;
      const std::uint32_t c0 = s->code_map[b];
      const std::int64_t keep_base = literals + (s->cheap_tokens[b * 4] ? 0 : 8);
      std::uint32_t slot = ((p * 0x9E37u) >> 8) & index_mask;
      while (index_key[slot] != 0 && index_key[slot] != p) slot = (slot + 1) & index_mask;
      if (index_key[slot] == p) {
        // All states of this period are tried, since a dearer one may still win through its run.
        for (std::uint32_t st = index_head[slot]; st != 0xFFFF; st = chain_next[st]) {
          std::uint32_t run;
          const std::int64_t cost = price(beam[st], c0, keep_base, &run);
          keep.offer(cost, run, static_cast<std::int32_t>(st));
        }
      }

      // Switch: from the cheapest state of another period, and from the first states (of
      // another period) that carry the new code in either run class.
      Pick change;
      const std::uint32_t n = p < 256 ? 1 : 2;
      // The two tables are laid out differently: code_map by b + 256 * n, cheap_tokens by b * 4 +
      // n. For b = 3 and n = 1 these are entries 259 and 13.
      const std::uint32_t c1 = s->code_map[b + 256 * n];
      const std::int64_t switch_base = literals + 8 * n + (s->cheap_tokens[b * 4 + n] ? 0 : 8);
      const auto try_parent = [&](std::int32_t st) {
        if (st < 0) return;
        std::uint32_t run;
        const std::int64_t cost = price(beam[st], c1, switch_base, &run);
        change.offer(cost, run, st);
      };
      try_parent(beam[0].period != p ? 0 : alt);
      if (c1 <= 15) {
        // A parent dearer than the one tried above can win by extending a free run, which saves 4
        // bits. The paying class saves nothing now, but its longer run wins a tie.
        for (std::uint32_t cls = 0; cls < 2; ++cls) {
          const std::int32_t* entry = by_code[c1][cls];
          std::int32_t st = entry[0];
          // When the first entry already has period p this would not be a switch; the second
          // entry, if there is one, has another period.
          if (st < 0 || beam[st].period == p) st = entry[1];
          try_parent(st);
        }
      }

      // A move can yield two trials, one that keeps and one that switches. The keeping one is
      // stored first and so stays ahead when the selection keys are equal.
      if (keep.state >= 0 && keep.cost <= kReachableMax) {
        trials[trial_count++] = zbm_trial{keep.cost,
                                          static_cast<std::uint16_t>(p),
                                          static_cast<std::uint16_t>(c0),
                                          static_cast<std::uint16_t>(keep.run),
                                          static_cast<std::uint8_t>(keep.state),
                                          0};
      }
      if (change.state >= 0 && change.cost <= kReachableMax) {
        trials[trial_count++] = zbm_trial{change.cost,
                                          static_cast<std::uint16_t>(p),
                                          static_cast<std::uint16_t>(c1),
                                          static_cast<std::uint16_t>(change.run),
                                          static_cast<std::uint8_t>(change.state),
                                          0};
      }
    }
    if (trial_count == 0) return false;

    // The beam can be overwritten here because the trials already contain their full costs. Their
    // parent fields still refer to the old order, which is the order stored for the previous row.
    beam_count = zbm_beam_select(trials, trial_count, width, beam);
    PathEntry* out = path + static_cast<std::ptrdiff_t>(r) * width;
    for (std::uint32_t k = 0; k < beam_count; ++k)
      out[k] = PathEntry{beam[k].period, beam[k].parent, 0};
  }

  // The beam is sorted, so the cheapest path ends in state 0 of the last row. Each entry gives the
  // row's period and the state to visit one row earlier; the parent found at `first` is the
  // starting state and is not used.
  std::uint32_t st = 0;
  for (std::int32_t r = last; r >= first; --r) {
    const PathEntry& e = path[static_cast<std::ptrdiff_t>(r) * width + st];
    s->path_periods[r] = e.period;
    st = e.parent;
  }
  return true;
}

// The caller must put token_counts back before this call, because a trial changes them.
void copy_rows_to_best(zbm_state* s, std::uint64_t size) {
  const auto rows = static_cast<std::size_t>(s->row_count);
  s->best_size = size;
  s->best_row_count = s->row_count;
  std::memcpy(s->best_row_tokens, s->row_tokens, rows * sizeof(zbm_token));
  std::memcpy(s->best_row_periods, s->row_periods, rows * 2);
  std::memcpy(s->best_token_counts, s->token_counts, sizeof s->token_counts);
}

}  // namespace

std::int32_t zbm_strategy_beam(zbm_state* s) {
  if (s->dst_limit - s->dst <= 14) return kZbmStore;
  // The block starts six bytes before the current output position, and nine more are reserved
  // below before any row data is written.
  std::uint8_t* const block_start = s->dst - 6;
  const std::uint8_t* const block = s->src;
  s->dst += 9;
  s->block_size += 9;
  s->best_size = 0;
  std::memset(s->cheap_tokens, 0, sizeof s->cheap_tokens);

  const std::int32_t literals = zbm_collect_parse(s, block);
  if (literals < 0) return kZbmStore;
  s->collected_rows = s->row_count;

  // The greedy parse is the result to beat; its trial also fixes the search's cost model
  // (cheap tokens and code map). The counts are kept as they were before the trial.
  std::uint16_t counts[1024];
  std::memcpy(counts, s->token_counts, sizeof counts);
  const std::uint64_t greedy = zbm_trial_size(s, literals);
  std::memcpy(s->token_counts, counts, sizeof counts);
  copy_rows_to_best(s, greedy);
  if (greedy == 0) return kZbmStore;

  // Row 0 of the stream is fixed, so the search leaves it out in the first block.
  const std::int32_t first = s->src_done == 0 ? 1 : 0;
  // The search is skipped when the greedy size reaches the raw size plus 6: for a raw block of
  // 32768 bytes it runs only below 32774.
  if (s->collected_rows >= 2 && greedy < static_cast<std::uint64_t>(s->block_raw) + 6 &&
      beam_search(s, first, s->collected_rows - 1)) {
    // The search yields only periods; tokens and counts have to be rebuilt from them before the
    // exact size can be measured.
    const std::int32_t rebuilt = zbm_append_new_bitmap(s, first);
    std::memcpy(counts, s->token_counts, sizeof counts);
    const std::uint64_t size = zbm_trial_size(s, rebuilt);
    std::memcpy(s->token_counts, counts, sizeof counts);
    if (size != 0 && size < s->best_size) copy_rows_to_best(s, size);
  }

  // Whichever parse won, the state now holds the last one tried, so rows and counts are restored
  // before writing.
  s->row_count = s->best_row_count;
  const auto rows = static_cast<std::size_t>(s->row_count);
  std::memcpy(s->row_tokens, s->best_row_tokens, rows * sizeof(zbm_token));
  std::memcpy(s->row_periods, s->best_row_periods, rows * 2);
  std::memcpy(s->token_counts, s->best_token_counts, sizeof s->token_counts);
  const std::int32_t written = zbm_write_literals(s, block, -1);
  if (written != 0) return written;
  const std::int32_t committed = zbm_commit_block(s, block_start);
  if (committed != 0) return committed;
  // The bytes counted while writing must equal the size the trial promised; a difference is
  // reported as an error instead of a finished block.
  return s->block_size == s->best_size ? kZbmOk : -2;
}
