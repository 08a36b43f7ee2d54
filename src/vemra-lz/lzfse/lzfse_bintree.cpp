#include "vemra-lz/lzfse/lzfse_bintree.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "vemra-lz/lzfse/lzfse_cost.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace {

constexpr uint32_t kHashMultiplier = 0x9E3779B1u;
constexpr int64_t kLongMatch = 192;  // best length from which the following positions are skipped
constexpr int64_t kLongMatchTail = 32;  // positions searched again before the long match ends
constexpr uint32_t kMaxRecorded = 64;   // a power of two, at least every stride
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

// a > b ? x : y for signed a and b, as a conditional move: GCC turns such selections back into
// branches, which the tree walk's data-dependent choices defeat.
inline int64_t pick_greater(int64_t a, int64_t b, int64_t x, int64_t y) {
  asm("cmp %2, %1\n\tcmovg %3, %0" : "+r"(y) : "r"(a), "r"(b), "r"(x) : "cc");
  return y;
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
  if (!Lzvn && n < 9) {
    std::fill_n(cand_count, n, uint16_t{0});
    if (Dense) std::fill_n(cand_start, n + 1, 0u);
    return;
  }

  const int64_t last = Lzvn ? n - 1 : n - 9;
  const int64_t max_dist = Lzvn ? 65536 : 262140;
  // Otherwise every earlier position is in reach; LZFSE chunks are at most 64 KiB (16-bit links).
  const bool far = Lzvn && n > max_dist;
  const int64_t stride = cfg.candidates;
  const int depth = cfg.depth;
  const int shift = 32 - e;

  int64_t skip_end = 0, run_end = 0;
  uint32_t long_dist = 0;
  // Every improvement goes in, at slot `rec` modulo kMaxRecorded (at least the stride): the
  // last `stride` of them are the list, without a branch or a shift per record. A record is
  // the length in the low bits and the candidate's position above them (LZFSE: 16 bits each),
  // one store per node; the room past kMaxRecorded takes the vector copy's reads beyond the
  // last record.
  using Rec = std::conditional_t<Lzvn, uint64_t, uint32_t>;
  constexpr int kPosShift = Lzvn ? 32 : 16;
  constexpr Rec kLenMask = Lzvn ? Rec(0xFFFFFFFFu) : Rec(0xFFFF);
  Rec ring[kMaxRecorded + 8] = {};
  // LZFSE's lists at most 8 long from a walk that never wraps the ring go out as one vector
  // copy without a loop, whose variable end the branch predictor misses.
  const bool vector_out = !Lzvn && Dense && stride <= 8 && depth <= int64_t{kMaxRecorded};

  // The head of the next position, read before this position's walk (head[] is not written
  // by a walk): the next walk's first node is then at hand when the branch predictor's miss at
  // the end of this walk clears, instead of a hash and a load later. Valid only if that
  // position is the next one searched.
  int64_t pre_p = -1, pre_c = 0;
  uint32_t pre_h = 0;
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
    if (reach < 3) {
      cand_count[p] = 0;
      continue;
    }
    const int64_t cap = Lzvn ? n - p : int64_t{VEMRALZFSE_MAX_M};
    // Candidates at or below `oldest` are out of reach (none unless the chunk is that long).
    const int64_t oldest = far ? p - max_dist : int64_t{-1};

    if (p + kPrefetchAhead + 3 < n) {
      // The head table is larger than the first-level cache and read at random.
      const uint32_t fv = load32(in + p + kPrefetchAhead) & 0xFFFFFF;
      __builtin_prefetch(&head[(fv * kHashMultiplier) >> shift]);
    }
    // Four bytes are readable at p + 1: LZFSE searches stop 9 bytes before the end, and the LZVN
    // input has its zero padding behind it.
    uint32_t h = pre_h;
    int64_t c = pre_c;
    if (p != pre_p) {
      h = ((load32(in + p) & 0xFFFFFF) * kHashMultiplier) >> shift;
      c = head[h];
    }
    head[h] = Link(p);
    pre_p = p + 1;
    pre_h = ((load32(in + p + 1) & 0xFFFFFF) * kHashMultiplier) >> shift;
    pre_c = head[pre_h];

    // Slots that take the next smaller and the next larger node.
    Link* smaller = links + 2 * p;
    Link* larger = smaller + 1;
    int64_t ls = 0, ll = 0;
    int64_t start = 0;  // min(ls, ll) one node earlier
    int64_t best = 2, best_dist = 0;
    // min(best, cap) once a candidate is recorded, which a longer one must beat. LZVN's cap
    // falls below 3 at the last positions, where the first longer match still goes in.
    int64_t best_kc = Lzvn ? 0 : 2;  // LZFSE's is min(best, cap) throughout
    // Records in the low half, and above them the nodes visited less the depth: the walk stops
    // when that turns non-negative, without a counter of its own.
    int64_t rec_nodes = -(int64_t{depth} << 32);
    bool unlinked = false;
    const uint8_t* cur = in + p;
    for (; c != kNone && rec_nodes < 0; rec_nodes += int64_t{1} << 32) {
      const uint32_t rec = uint32_t(rec_nodes);
      if (Lzvn && c <= oldest) break;
      const uint8_t* cand = in + c;
      // The common length: the first min(ls, ll) bytes are equal, and so are the first `start`,
      // its value one node earlier (min(ls, ll) only grows). Comparing from there gives the same
      // length, and the loads need not wait for the previous node's length. The words at the
      // first difference, read as big-endian numbers, give the side without a further load.
      // Reads up to 7 bytes past reach; the limits above leave at least 8 readable bytes there.
      int64_t k = start;
      start = std::min(ls, ll);
      uint64_t a = 0, b = 0;
      while (k < reach) {
        a = load64(cand + k);
        b = load64(cur + k);
        if (a != b) break;
        k += 8;
      }
      if (k < reach) k += __builtin_ctzll(a ^ b) >> 3;
      const Rec at = Rec(c) << kPosShift;
      if (k >= reach) {
        // c is fully covered by p: p takes its place in the tree.
        const int64_t kc = std::min(reach, cap);
        ring[rec % kMaxRecorded] = Rec(kc) | at;
        rec_nodes += kc > (Lzvn ? best_kc : std::min(best, cap));
        best = reach;
        best_dist = cur - cand;
        *smaller = links[2 * c];
        *larger = links[2 * c + 1];
        unlinked = true;
        break;
      }
      if (Lzvn) {
        const int64_t dist = cur - cand;
        const int64_t kc = std::min(k, cap);
        ring[rec % kMaxRecorded] = Rec(kc) | at;
        rec_nodes += k > best && kc > best_kc;
        best_dist = pick_greater(k, best, dist, best_dist);
        best_kc = pick_greater(k, best, kc, best_kc);
      } else if (k < cap) {
        // Below the cap every improvement is recorded, so the last record holds best_dist.
        ring[rec % kMaxRecorded] = Rec(k) | at;
        rec_nodes += k > best;
      } else {
        ring[rec % kMaxRecorded] = Rec(cap) | at;
        rec_nodes += best < cap;
        best_dist = k > best ? cur - cand : best_dist;
      }
      best = std::max(best, k);
      // Both links of c in one load; the side then only selects. The load sits here, next to
      // its use: written beside the bytes' load at the top of the node, the pair lived in a
      // stack slot across the comparison (GCC has no register left there), a store and a load
      // more on the chain from node to node; the processor issues it as soon as c is known
      // either way. The load is written out so that its address is links + c times the pair's
      // size in the instruction itself: GCC would add it up beforehand to share it with the
      // slot pointers below, one more step on that chain.
      using Pair = std::conditional_t<Lzvn, uint64_t, uint32_t>;
      Pair pair;
      asm("mov (%[l],%[c],%c[s]), %[p]"
          : [p] "=r"(pair)
          : [l] "r"(links), [c] "r"(c), [s] "i"(sizeof(Pair)),
            "m"(*reinterpret_cast<const Pair*>(links + 2 * c)));
      const int64_t lo = Link(pair), hi = Link(pair >> (8 * sizeof(Link)));
      const uint64_t ua = __builtin_bswap64(a), ub = __builtin_bswap64(b);
      // The side as conditional moves after one comparison (it is a coin toss to the branch
      // predictor, and GCC would turn plain selections back into branches): if c is below p,
      // c takes the smaller slot, its larger link the next one, and the walk goes on there with
      // ls = k; otherwise the mirror.
      // Both open slots take c: the one whose side the walk leaves is final, the other is
      // written again before anything reads it (by a later node, the end of the walk or the
      // covered case), which saves selecting the slot.
      *smaller = Link(c);
      *larger = Link(c);
      int64_t next = lo;
      Link* const c2 = links + 2 * c;
      Link* const c21 = c2 + 1;
      asm("cmp %[ub], %[ua]\n\t"
          "cmovb %[c21], %[smaller]\n\t"
          "cmovae %[c2], %[larger]\n\t"
          "cmovb %[k], %[ls]\n\t"
          "cmovae %[k], %[ll]\n\t"
          "cmovb %[hi], %[next]"
          : [smaller] "+&r"(smaller), [larger] "+&r"(larger), [ls] "+&r"(ls), [ll] "+&r"(ll),
            [next] "+&r"(next)
          : [ua] "r"(ua), [ub] "rm"(ub), [c21] "rm"(c21), [c2] "rm"(c2), [k] "rm"(k), [hi] "rm"(hi)
          : "cc");
      c = next;
    }
    const uint32_t rec = uint32_t(rec_nodes);
    if (!unlinked) {
      *smaller = Link(kNone);
      *larger = Link(kNone);
    }
    const uint32_t count = std::min(rec, uint32_t(stride));
    if (vector_out) {
      // Slots past `count` get whatever follows in the ring; the next position overwrites them,
      // and the lists' room (65536 x stride) holds 8 more behind the last one.
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ring + rec - count));
      const __m256i d =
          _mm256_sub_epi32(_mm256_set1_epi32(int32_t(p)), _mm256_srli_epi32(r, kPosShift));
      // The D symbol from the float of d + 4: its exponent is the top bit's place and its top two
      // mantissa bits the two below it.
      const __m256i f =
          _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_add_epi32(d, _mm256_set1_epi32(4))));
      const __m256i sym = _mm256_sub_epi32(
          _mm256_and_si256(_mm256_srli_epi32(f, 5), _mm256_set1_epi32(int32_t(0xFFFF0000u))),
          _mm256_set1_epi32(516 << 16));
      const __m256i l = _mm256_and_si256(r, _mm256_set1_epi32(0xFFFF));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_len), _mm256_or_si256(l, sym));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_dist), d);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const Rec r = ring[(rec - count + i) % kMaxRecorded];
        const uint32_t len = uint32_t(r & kLenMask);
        const uint32_t dist = uint32_t(p - int64_t(r >> kPosShift));
        out_len[i] = Lzvn ? len : (len | uint32_t(vemralzfse_opt_d_symbol(dist)) << 16);
        out_dist[i] = dist;
      }
    }
    cand_count[p] = uint16_t(count);
    next_slot += count;
    if (best >= kLongMatch) {
      // LZFSE keeps best_dist itself only from the cap on.
      long_dist = Lzvn || best >= cap
                      ? uint32_t(best_dist)
                      : uint32_t(p - int64_t(ring[(rec - 1) % kMaxRecorded] >> kPosShift));
      run_end = p + best;
      skip_end = p + best - kLongMatchTail;
    }
  }
  // The loop wrote the count of every position up to `last`; only the tail is cleared.
  std::fill(cand_count + last + 1, cand_count + n, uint16_t{0});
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
