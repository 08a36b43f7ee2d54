#include "vemra-lz/lzfse/lzfse_bintree.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "vemra-lz/lzfse/lzfse_cost.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

constexpr uint32_t kHashMultiplier = 0x9E3779B1u;
constexpr int64_t kLongMatch = 192;  // best length from which the following positions are skipped
constexpr int64_t kLongMatchTail = 32;  // positions searched again before the long match ends
constexpr int kMaxRecorded = 64;
constexpr int64_t kPrefetchAhead = 8;

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Common length of a and b from offset k on, at most reach, and in `below` whether a is the
// smaller at the first difference: read from the same two words (as big-endian numbers), so
// that the side of the node is known without a further load. Reads up to 7 bytes past
// a + reach and b + reach; the callers' limits leave at least 8 readable bytes there.
inline int64_t extend(const uint8_t* a, const uint8_t* b, int64_t k, int64_t reach, bool& below) {
  while (k < reach) {
    const uint64_t u = load64(a + k), v = load64(b + k);
    const uint64_t x = u ^ v;
    if (x != 0) {
      k += __builtin_ctzll(x) >> 3;
      below = __builtin_bswap64(u) < __builtin_bswap64(v);
      return k < reach ? k : reach;
    }
    k += 8;
  }
  return reach;
}

// Hash table bits actually used: a small chunk does not need the full table.
int effective_hash_bits(int hash_bits, int64_t n) {
  if (hash_bits <= 10) return hash_bits;
  for (int h = hash_bits; h >= 11; --h) {
    if ((int64_t{1} << (h - 1)) < n) return h;
  }
  return 10;
}

// Fixed `candidates` slots per position, or (Dense) the lists one after the other with the first
// slot of each position in cand_start.
template <bool Lzvn, bool Dense>
void find_matches(const vemralz_bintree_config& cfg, const uint8_t* in, int64_t n,
                  uint32_t* cand_len, uint32_t* cand_dist, int32_t* tree, int32_t* heads,
                  uint16_t* cand_count, uint32_t* cand_start) {
  // LZFSE searches positions below 65528 only, so its links fit 16 bits (0xFFFF: none): the
  // tree and the head table then take half the room and stay in the second-level cache.
  using Link = std::conditional_t<Lzvn, int32_t, uint16_t>;
  constexpr int32_t kNone = Lzvn ? -1 : 0xFFFF;
  Link* const links = reinterpret_cast<Link*>(tree);
  Link* const head = reinterpret_cast<Link*>(heads);
  const int e = effective_hash_bits(cfg.hash_bits, n);
  std::fill_n(head, size_t{1} << e, Link(kNone));
  std::fill_n(cand_count, n, uint16_t{0});
  if (!Lzvn && n < 9) {
    if (Dense) std::fill_n(cand_start, n + 1, 0u);
    return;
  }

  const int64_t last = Lzvn ? n - 1 : n - 9;
  const int64_t max_dist = Lzvn ? 65536 : 262140;
  const bool far = n > max_dist;  // otherwise every earlier position is in reach
  const int64_t stride = cfg.candidates;
  const int depth = cfg.depth;
  const int shift = 32 - e;

  int64_t skip_end = 0, run_end = 0;
  uint32_t long_dist = 0;
  uint32_t rec_len[kMaxRecorded];
  uint32_t rec_dist[kMaxRecorded];

  uint32_t next_slot = 0;
  for (int64_t p = 0; p <= last; ++p) {
    const int64_t first = Dense ? int64_t{next_slot} : p * stride;
    if (Dense) cand_start[p] = next_slot;
    uint32_t* out_len = cand_len + first;
    uint32_t* out_dist = cand_dist + first;
    if (p < skip_end) {
      // Inside a long match: continue it instead of searching.
      int64_t len = run_end - p;
      if (Lzvn) {
        len = std::min(len, n - p);
      } else {
        len = std::min<int64_t>(len, int64_t{VEMRALZFSE_MAX_M});
      }
      out_len[0] = Lzvn ? uint32_t(len)
                        : (uint32_t(len) | uint32_t(vemralzfse_opt_d_symbol(long_dist)) << 16);
      out_dist[0] = long_dist;
      cand_count[p] = 1;
      next_slot += 1;
      continue;
    }
    const int64_t reach = Lzvn ? n + 16 - p : n - p - 8;
    if (reach < 3) continue;
    const int64_t cap = Lzvn ? n - p : int64_t{VEMRALZFSE_MAX_M};

    if (p + kPrefetchAhead + 3 < n) {
      // The head table is larger than the first-level cache and read at random.
      const uint32_t fv = load32(in + p + kPrefetchAhead) & 0xFFFFFF;
      __builtin_prefetch(&head[(fv * kHashMultiplier) >> shift]);
    }
    // Four bytes are readable at p: LZFSE searches stop 9 bytes before the end, and the LZVN
    // input has its zero padding behind it.
    const uint32_t v = load32(in + p) & 0xFFFFFF;
    const uint32_t h = (v * kHashMultiplier) >> shift;
    int32_t c = head[h];
    head[h] = Link(p);

    Link* smaller = &links[2 * p];
    Link* larger = &links[2 * p + 1];
    int64_t ls = 0, ll = 0;
    int64_t best = 2, best_dist = 0;
    int rec = 0;
    bool unlinked = false;
    const uint8_t* cur = in + p;
    for (int visited = 0; c != kNone && visited < depth; ++visited) {
      if (far && p - c >= max_dist) break;
      const uint8_t* cand = in + c;
      bool below = false;  // set wherever k < reach, the only case that reads it
      const int64_t k = extend(cand, cur, std::min(ls, ll), reach, below);
      if (k > best) {
        const uint32_t kc = uint32_t(std::min(k, cap));
        if (rec == 0 || rec_len[rec - 1] < kc) {
          if (rec == stride) {
            std::memmove(rec_len, rec_len + 1, (rec - 1) * sizeof(uint32_t));
            std::memmove(rec_dist, rec_dist + 1, (rec - 1) * sizeof(uint32_t));
            --rec;
          }
          rec_len[rec] = kc;
          rec_dist[rec] = uint32_t(p - c);
          ++rec;
        }
        best = k;
        best_dist = p - c;
        if (k == reach) {
          // c is fully covered by p: p takes its place in the tree.
          *smaller = links[2 * c];
          *larger = links[2 * c + 1];
          unlinked = true;
          break;
        }
      }
      if (below) {
        *smaller = Link(c);
        smaller = &links[2 * c + 1];
        ls = k;
        c = *smaller;
      } else {
        *larger = Link(c);
        larger = &links[2 * c];
        ll = k;
        c = *larger;
      }
    }
    if (!unlinked) {
      *smaller = Link(kNone);
      *larger = Link(kNone);
    }
    for (int i = 0; i < rec; ++i) {
      out_len[i] =
          Lzvn ? rec_len[i] : (rec_len[i] | uint32_t(vemralzfse_opt_d_symbol(rec_dist[i])) << 16);
      out_dist[i] = rec_dist[i];
    }
    cand_count[p] = uint16_t(rec);
    next_slot += uint32_t(rec);
    if (best >= kLongMatch) {
      long_dist = uint32_t(best_dist);
      run_end = p + best;
      skip_end = p + best - kLongMatchTail;
    }
  }
  if (Dense) std::fill(cand_start + last + 1, cand_start + n + 1, next_slot);
}

}  // namespace

void vemralz_bintree_find(const vemralz_bintree_config& cfg, const uint8_t* in, int64_t n,
                          uint32_t* cand_len, uint32_t* cand_dist, int32_t* tree, int32_t* heads,
                          uint16_t* cand_count) {
  if (cfg.lzvn) {
    find_matches<true, false>(cfg, in, n, cand_len, cand_dist, tree, heads, cand_count, nullptr);
  } else {
    find_matches<false, false>(cfg, in, n, cand_len, cand_dist, tree, heads, cand_count, nullptr);
  }
}

void vemralzfse_optimal_find_matches(vemralzfse_optimal_work* work, const uint8_t* in, int64_t n) {
  const vemralz_bintree_config cfg{work->depth, work->candidates, work->hash_bits, false};
  find_matches<false, true>(cfg, in, n, work->cand_len, work->cand_dist, work->tree, work->heads,
                            work->cand_count, work->cand_start);
}
