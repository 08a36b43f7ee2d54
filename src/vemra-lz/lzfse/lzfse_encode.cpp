// The encode operation: validation, scratch, the LZFSE attempt and the choice of container
// (compressed blocks, one LZVN block, or one raw block).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzfse/lzfse_internal.h"
#include "vemra-lz/lzfse/lzfse_layout.h"
#include "vemra-lz/lzfse/lzfse_optimal.h"
#include "vemra-lz/lzvn/lzvn.h"

namespace {

using namespace vemralzfse_detail;

// Compresses one buffer into dst and answers the size written, or 0 for every failure. The entry
// point checks the parameters and finds scratch; encode then puts the state at its front and the
// work area behind it. The chosen strategy writes straight to dst, a small input is tried as LZVN,
// and a raw copy is weighed last, each replacing the result so far only when smaller or when there
// is none. The strategy and the LZVN trial use the same work area, so one must be done before the
// other starts.
constexpr uint64_t kMaxInput = 65536;

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Checks the fields of the chosen strategy alone. Unknown strategies are refused, so the default
// case of lzfse_attempt means the optimal one.
bool valid(const vemralzfse_params& p, uint64_t src_size) {
  if (src_size > kMaxInput) return false;
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return in(p.hash.hash_bits, 10, 16) && in(p.hash.ways, 1, 64) && in(p.hash.lazy_steps, 0, 2);
    case VEMRALZ_STRATEGY_OPTIMAL: {
      const vemralzfse_optimal_fields& o = p.optimal;
      return in(o.depth, 1, 4096) && in(o.passes, 1, 65536) && in(o.reparse, 0, 1) &&
             in(o.max_blocks, 1, 64) && in(o.hash_bits, 10, 20) && in(o.candidates, 1, 64) &&
             in(o.match_penalty, 0, 4096) && in(o.states, 1, 20) && in(o.tuning_rounds, 0, 8);
    }
    case VEMRALZ_STRATEGY_FAST: {
      const vemralzfse_fast_fields& f = p.fast;
      // Lengths 7 and 8 exist only for the single table without look-ahead; for the other variants
      // the fast encoder would answer -2.
      const int32_t max_len = (f.long_hash != 0 || f.lazy != 0) ? 6 : 8;
      return in(f.hash_bits, 10, 16) && in(f.hash_len, 4, max_len) && in(f.long_hash, 0, 1) &&
             in(f.max_step, 1, 64) && in(f.skip_shift, 1, 31) && in(f.lazy, 0, 1);
    }
    default:
      return false;
  }
}

inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Runs the strategy and finishes the stream; the written size, or 0 when the output filled.
uint64_t lzfse_attempt(vemralzfse_state* s, uint8_t* work, const vemralzfse_params& p) {
  int32_t rc;
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH: {
      // With hash_bits 14 and ways 4 there are 65536 slots: 262144 bytes of positions, 65552 of
      // tags, then 16384 two-byte cursors. The positions are not cleared.
      const uint64_t slots = uint64_t(p.hash.ways) << p.hash.hash_bits;
      auto* positions = reinterpret_cast<uint32_t*>(work);
      uint8_t* tags = work + 4 * slots;
      auto* cursors = reinterpret_cast<uint16_t*>(tags + slots + 16);
      std::memset(tags, 0, slots + 16);
      std::memset(cursors, 0, sizeof(uint16_t) << p.hash.hash_bits);
      rc = vemralzfse_hash_encode(s, p.hash.hash_bits, p.hash.ways, p.hash.lazy_steps, positions,
                                  tags, cursors);
      break;
    }
    case VEMRALZ_STRATEGY_FAST: {
      const uint64_t entries = uint64_t{1} << p.fast.hash_bits;
      auto* short_table = reinterpret_cast<uint16_t*>(work);
      uint16_t* long_table = p.fast.long_hash != 0 ? short_table + entries : nullptr;
      // The tables are adjacent, so one memset clears both: 65536 bytes for two at hash_bits 14. A
      // stale entry could name a position ahead of the search.
      std::memset(work, 0, 2 * entries * (p.fast.long_hash != 0 ? 2 : 1));
      rc = vemralzfse_fast_encode(s, p.fast.hash_bits, p.fast.hash_len, p.fast.skip_shift,
                                  p.fast.max_step, p.fast.long_hash, p.fast.lazy, short_table,
                                  long_table);
      break;
    }
    default:
      rc = vemralzfse_optimal_encode(s);
      break;
  }
  // A failed run may leave partial output in dst; the 0 lets encode go on to the other forms,
  // which overwrite it.
  if (rc != 0) return 0;
  if (vemralzfse_finish(s) != 0) return 0;
  return static_cast<uint64_t>(s->out - s->out_begin);
}

// Small inputs: one "bvxn" block around an LZVN stream, assembled in the work area. Copied to
// dst and answered when it beats `candidate` (0: none) and fits.
uint64_t lzvn_trial(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src, uint64_t src_size,
                    uint8_t* work, const vemralzfse_params& p, uint64_t candidate) {
  vemralzvn_params lp;
  vemralzvn_params_for_level(p.strategy == VEMRALZ_STRATEGY_FAST ? -4 : 0, &lp);
  lp.field[0] = 12;  // hash_bits of both the fast and the hash row
  const uint64_t lvn_scratch = (vemralzvn_scratch_size(&lp) + 7) & ~uint64_t{7};
  // Built here because dst still holds the LZFSE result, which stands if this trial loses.
  uint8_t* const form = work + lvn_scratch;
  const uint64_t payload = vemralzvn_encode_buffer_advanced(form + kLvnHeader, kLvnOutput, src,
                                                            src_size, work, lvn_scratch, &lp);
  if (payload == 0) return 0;
  // Twelve header bytes and the four of the end marker: a payload of 100 makes 116. A tie keeps
  // the candidate.
  const uint64_t size = payload + 16;
  if ((candidate != 0 && size >= candidate) || size > dst_capacity) return 0;
  std::memcpy(form, "bvxn", 4);
  put32(form + 4, static_cast<uint32_t>(src_size));
  put32(form + 8, static_cast<uint32_t>(payload));
  std::memcpy(form + kLvnHeader + payload, "bvx$", 4);
  std::memcpy(dst, form, size);
  return size;
}

uint64_t encode(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src, uint64_t src_size,
                uint8_t* scratch, const vemralzfse_params& p) {
  auto* s = reinterpret_cast<vemralzfse_state*>(scratch);
  uint8_t* const work = scratch + kStateBytes;
  // Clears only the members before block_l; the rest keep what the scratch held. It must precede
  // the assignments below, which it could wipe.
  std::memset(static_cast<void*>(s), 0, offsetof(vemralzfse_state, block_l));
  s->optimal_work =
      p.strategy == VEMRALZ_STRATEGY_OPTIMAL ? vemralzfse_optimal_setup(work, &p) : nullptr;
  vemralzfse_init_state(s);
  s->input = src;
  s->input_size = static_cast<int64_t>(src_size);
  s->scan_pos = 0;
  s->out = dst;
  s->out_begin = dst;
  s->out_end = dst + dst_capacity;

  uint64_t candidate = lzfse_attempt(s, work, p);
  if (src_size >= 8 && src_size <= 4095) {
    const uint64_t lvn = lzvn_trial(dst, dst_capacity, src, src_size, work, p, candidate);
    if (lvn != 0) candidate = lvn;
  }
  // Magic, size and end marker add 12 bytes, so 100 input bytes give 112; a compressed result of
  // 112 stays, one of 113 is replaced.
  const uint64_t raw = src_size + 12;
  if (raw <= dst_capacity && (candidate == 0 || raw < candidate)) {
    std::memcpy(dst, "bvx-", 4);
    put32(dst + 4, static_cast<uint32_t>(src_size));
    // An empty input may come with a null src, which memcpy must not be given even for zero bytes.
    if (src_size != 0) std::memcpy(dst + 8, src, src_size);
    std::memcpy(dst + 8 + src_size, "bvx$", 4);
    candidate = raw;
  }
  return candidate;
}

}  // namespace

uint64_t vemralzfse_encode_buffer_advanced(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                           uint64_t src_size, void* scratch,
                                           uint64_t scratch_capacity,
                                           const vemralzfse_params* params) {
  if (params == nullptr || !valid(*params, src_size)) return 0;
  const uint64_t need = vemralzfse_scratch_size(params);
  if (scratch != nullptr) {
    // Scratch that is too small is an error; nothing is allocated in its place.
    if (scratch_capacity < need) return 0;
    return encode(dst, dst_capacity, src, src_size, static_cast<uint8_t*>(scratch), *params);
  }
  void* own = std::malloc(need);
  if (own == nullptr) return 0;
  const uint64_t r = encode(dst, dst_capacity, src, src_size, static_cast<uint8_t*>(own), *params);
  std::free(own);
  return r;
}
