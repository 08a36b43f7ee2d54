// The encode operation: scratch handling, state set-up, the stream header and the block driver
// that falls back to a stored block whenever a strategy cannot beat it.
#include <cstdlib>
#include <cstring>

#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/libzbitmap/zbm_state.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

namespace {

// Lays a zbm_state over the scratch buffer and writes a 4-byte magic, then a chain of blocks, each
// opened by two 24-bit little-endian numbers: its size including the header, and its raw length.
// The buffer entry point checks its arguments, picks a block callback and calls encode, which
// loops over zbm_encode_block. Position and totals live in the state between blocks, so a callback
// must advance src and block_pos together.
void put_u24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

// The level 0 record, used when the caller passes none.
constexpr vemralzbitmap_params kDefaultParams = [] {
  // Has to match the level 0 row of kLevels, or null params and level 0 would encode differently.
  vemralzbitmap_params p{};
  p.strategy = ZBM_STRATEGY_DEFAULT;
  p.hash_bits = 16;
  p.ways = 2;
  p.history_depth = 4;
  p.keep_literals = 1;
  p.near_span = 16;
  p.wide_kernels = 0;
  p.candidates = 0;
  p.passes = 0;
  return p;
}();

std::uint64_t encode(std::uint8_t* dst, std::uint64_t dst_capacity, const std::uint8_t* src,
                     std::uint64_t src_size, std::uint8_t* scratch,
                     const vemralzbitmap_params& params, zbm_block_fn strategy) {
  auto* s = reinterpret_cast<zbm_state*>(scratch);
  // The fast strategy reads 255 as a wrapped generation and clears its table on the first block,
  // so leftovers in a reused scratch are not taken for hash entries.
  s->generation = 255;
  s->hash_valid = 0;
  s->hashed_to = 0;
  s->collect = 0;
  s->collected = 0;
  s->params = params;
  // Reads s->params, so it must follow the copy above.
  zbm_bind_areas(s, scratch);
  s->src = src;
  s->src_base = src;
  s->src_size = src_size;
  s->src_left = src_size;
  s->dst = dst;
  s->dst_left = dst_capacity;
  s->src_done = 0;
  s->dst_done = 0;

  if (s->dst_left < 4) return 0;
  std::memcpy(s->dst, &kZbmMagic, 4);
  s->dst += 4;
  s->dst_left -= 4;
  s->dst_done = 4;

  for (;;) {
    if (zbm_encode_block(s, strategy) != 0) return 0;
    s->dst_left -= s->block_size;
    s->src_done += s->block_raw;
    s->dst_done += s->block_size;
    s->src_left -= s->block_pos;
    // Input that has run out gives one more pass with raw 0, which writes a bare 6-byte header.
    // 100 bytes that do not compress thus give 4 + 106 + 6 = 116.
    if (s->block_pos == 0) break;  // the end block
  }
  return s->dst_done;
}

}  // namespace

void zbm_bind_areas(zbm_state* s, std::uint8_t* scratch) {
  s->sparse_table = nullptr;
  s->candidate_periods = nullptr;
  s->candidate_links = nullptr;
  s->beam_path = nullptr;
  s->period_marks = nullptr;
  s->candidate_limit = 0;
  const std::int32_t strategy = s->params.strategy;
  if (strategy != ZBM_STRATEGY_APPEND && strategy != ZBM_STRATEGY_BEAM) return;
  const auto candidates = static_cast<std::uint64_t>(s->params.candidates);
  s->candidate_limit = s->params.candidates;
  s->sparse_table = reinterpret_cast<std::uint32_t*>(scratch + kZbmSparseOffset);
  s->candidate_periods = reinterpret_cast<std::uint16_t*>(scratch + kZbmCandidatesOffset);
  // The candidate area holds one 16-bit period per row and candidate. The strategy's own area
  // starts right behind it, so these sizes must agree with zbm_scratch_bytes.
  std::uint8_t* after = scratch + kZbmCandidatesOffset + kZbmRowsMax * 2 * candidates;
  if (strategy == ZBM_STRATEGY_APPEND) {
    s->candidate_links = after;
  } else {
    s->beam_path = after;
    s->period_marks = after + 16384 * static_cast<std::uint64_t>(
                                          static_cast<std::uint32_t>(s->params.beam_width));
  }
}

zbm_block_fn zbm_select_strategy(std::int32_t strategy) {
  switch (strategy) {
    case ZBM_STRATEGY_APPEND:
      return zbm_strategy_append;
    case ZBM_STRATEGY_BEAM:
      return zbm_strategy_beam;
    case ZBM_STRATEGY_FAST:
      return zbm_strategy_fast;
    default:
      return zbm_strategy_default;
  }
}

std::int32_t zbm_encode_block(zbm_state* s, zbm_block_fn strategy) {
  s->block_pos = 0;
  s->block_size = 0;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(s->src_left < kZbmBlockMax ? s->src_left : kZbmBlockMax);
  s->block_raw = raw;
  s->src_block_end = s->src + raw;
  // Room for a stored block is demanded up front, even if the strategy would need less, so the
  // fallback below can write without checking.
  if (s->dst_left < static_cast<std::uint64_t>(raw) + 6) return -3;

  std::uint8_t* const block = s->dst;
  s->dst_limit = block + raw + 6;
  s->dst = block + 6;
  s->block_size = 6;

  const std::int32_t result = strategy(s);
  // A coded block must be strictly smaller than the stored form: with raw 100, a result of 105
  // bytes is kept and one of 106 is replaced by a stored block.
  if (result == kZbmOk && s->block_size < raw + 6) {
    put_u24(block, s->block_size);
    put_u24(block + 3, raw);
    s->dst = block + s->block_size;
    return 0;
  }
  if (result == kZbmStore || result == kZbmOk) {
    // Undoes what the strategy consumed, which may be only part of the block.
    s->src -= s->block_pos;
    s->dst = block + 6;
    // Empty input may come with a null src, which memcpy must not be given even for zero bytes.
    if (raw != 0) std::memcpy(s->dst, s->src, raw);
    s->src += raw;
    s->dst += raw;
    s->block_pos = raw;
    s->block_size = raw + 6;
    put_u24(block, raw + 6);
    put_u24(block + 3, raw);
    return 0;
  }
  return result;
}

std::uint64_t vemralzbitmap_encode_buffer_advanced(std::uint8_t* dst, std::uint64_t dst_capacity,
                                                   const std::uint8_t* src, std::uint64_t src_size,
                                                   void* scratch, std::uint64_t scratch_size,
                                                   const vemralzbitmap_params* params) {
  if (dst == nullptr) return 0;
  const vemralzbitmap_params& p = params != nullptr ? *params : kDefaultParams;
  const zbm_block_fn strategy = zbm_select_strategy(p.strategy);
  if (vemralzbitmap_validate_params(&p) != 0) return 0;
  if (src_size >= 0xFFFF8000ull) return 0;
  if (src == nullptr && src_size != 0) return 0;

  // Computed after validation, since zbm_scratch_bytes answers 0 for a refused beam record.
  const std::uint64_t need = zbm_scratch_bytes(p);
  if (scratch == nullptr) {
    void* own = std::calloc(1, need);
    if (own == nullptr) return 0;
    const std::uint64_t n =
        encode(dst, dst_capacity, src, src_size, static_cast<std::uint8_t*>(own), p, strategy);
    std::free(own);
    return n;
  }
  if (scratch_size < need) return 0;
  if (reinterpret_cast<std::uintptr_t>(scratch) % alignof(zbm_state) != 0) return 0;
  return encode(dst, dst_capacity, src, src_size, static_cast<std::uint8_t*>(scratch), p, strategy);
}
