/*
 * Encodes one chunk with the algorithm asked for, and gives a result only when it is shorter than
 * the input; stored chunks alone are exempt. encode_chunk dispatches to one encoder per family,
 * and each takes its working memory from a CodecScratch whose buffers grow and are reused from
 * chunk to chunk. ThreadScratch lends the calling thread its own scratch for as long as it holds
 * that slot's mutex. A process-wide registry lists the slots, so that one thread can release or
 * measure the scratches of all; code that holds both locks takes the registry's first.
 */
#include "brimfold/src/codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/compression.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/lz4/lz4.h"
#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzvn/lzvn.h"

namespace vortle::brimfold {

namespace {

// The longest input the vemra LZFSE and LZVN encoders below accept; a longer one gives no result.
constexpr std::size_t kMaxChunk = 65536;

using Bytes = std::vector<std::uint8_t>;
using Result = std::optional<Bytes>;

// Grows and never shrinks, so a scratch settles at the largest size asked of it. Growing can move
// the buffer: pointers into it must be taken afterwards.
template <class T>
void grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// Rounds up to whole 8-byte words: 0 bytes need 0 words, 8 need 1 and 9 need 2.
std::size_t words_for(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 7) / 8); }

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

// Keeps the output only when it is shorter than the input.
// Grows `buffer` to hold `need` bytes of scratch followed by `bound` bytes of output, and answers
// where the output starts: the encoder writes its stream there and only the stream's own bytes
// are copied out, rather than into a vector of the bound's size zero-filled for every chunk.
std::uint8_t* scratch_then_stream(std::vector<std::uint64_t>& buffer, std::uint64_t need,
                                  std::uint64_t bound) {
  // Both parts are rounded up separately, so the stream starts on a word boundary behind the
  // scratch. With need 10 and bound 20 the buffer holds 2 + 3 words and the stream starts at byte
  // 16.
  grow(buffer, words_for(need) + words_for(bound));
  return reinterpret_cast<std::uint8_t*>(buffer.data() + words_for(need));
}

// The stream written at `stream`, or nothing when it is empty or no shorter than the input.
Result copy_out(const std::uint8_t* stream, std::uint64_t written, std::size_t input_len) {
  if (written == 0 || written >= input_len) return std::nullopt;
  // The copy is needed because the stream lies in the scratch, which the next chunk encoded with
  // it overwrites.
  return Bytes(stream, stream + written);
}

// The counterpart of copy_out for encoders that write straight into a vector of their own: the
// vector is cut to the stream and handed on, its capacity staying as it was allocated.
Result finish(Bytes out, std::uint64_t written, std::size_t input_len) {
  if (written == 0 || written >= input_len) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result encode_zlib(std::span<const std::uint8_t> in, std::int32_t level, CodecScratch& s) {
  // The compressor is kept between chunks and rebuilt only when the level changes, so a run at one
  // level allocates it once per scratch.
  if (!s.zlib || s.zlib_level != level) {
    // Looked at only before a compressor is built, since a cached one has a level that passed
    // here. A rejected level leaves the cached compressor in place, and the range makes the
    // narrowing below lossless.
    if (level < 1 || level > 12) return std::nullopt;
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) {
      std::fputs("libdeflate_alloc_compressor returned NULL: out of memory\n", stderr);
      std::abort();
    }
    s.zlib.reset(c);
    s.zlib_level = static_cast<std::uint8_t>(level);
  }
  const std::size_t bound = libdeflate_zlib_compress_bound(s.zlib.get(), in.size());
  // The compressor carries its own working memory, so the scratch part is 0 bytes and the stream
  // starts at the front of the buffer.
  std::uint8_t* const stream = scratch_then_stream(s.zlib_stream, 0, bound);
  const std::size_t r = libdeflate_zlib_compress(s.zlib.get(), in.data(), in.size(), stream, bound);
  return copy_out(stream, r, in.size());
}

Result encode_platform(std::span<const std::uint8_t> in, platform::compression_algorithm alg,
                       CodecScratch& s) {
  grow(s.platform, platform::compression_encode_scratch_buffer_size(alg));
  // One byte less than the input: every result is shorter, and a one-byte input gives nothing.
  if (in.size() < 2) return std::nullopt;
  // The capacity itself enforces the size rule: a 100-byte input gets 99 bytes of room. An encoder
  // that answers 0 is turned into no result by finish.
  Bytes out(in.size() - 1);
  const std::size_t r = platform::compression_encode_buffer(out.data(), out.size(), in.data(),
                                                            in.size(), s.platform.data(), alg);
  return finish(std::move(out), r, in.size());
}

// Checks the preset against the limits the library itself reports, looking only at the fields of
// the chosen strategy. An unknown strategy fails, and the encoder then gives no result.
bool lzfse_params_ok(const vemralzfse_params& p) {
  vemralzfse_caps c{};
  vemralzfse_get_capabilities(&c);
  auto ok = [](std::int32_t v, vemralzfse_range r) { return in_range(v, r.min, r.max); };
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return ok(p.hash.hash_bits, c.hash_hash_bits) && ok(p.hash.ways, c.hash_ways) &&
             ok(p.hash.lazy_steps, c.hash_lazy_steps);
    case VEMRALZ_STRATEGY_OPTIMAL:
      return ok(p.optimal.depth, c.optimal_depth) && ok(p.optimal.passes, c.optimal_passes) &&
             ok(p.optimal.reparse, c.optimal_reparse) &&
             ok(p.optimal.max_blocks, c.optimal_max_blocks) &&
             ok(p.optimal.hash_bits, c.optimal_hash_bits) &&
             ok(p.optimal.candidates, c.optimal_candidates) &&
             ok(p.optimal.match_penalty, c.optimal_match_penalty) &&
             ok(p.optimal.states, c.optimal_states) &&
             ok(p.optimal.tuning_rounds, c.optimal_tuning_rounds);
    case VEMRALZ_STRATEGY_FAST:
      // Beyond the ranges, two fields depend on a third: a hash_len above 6 passes only with
      // long_hash and lazy both 0, so 7 with lazy 1 fails even if each value is in its range.
      return ok(p.fast.hash_bits, c.fast_hash_bits) && ok(p.fast.hash_len, c.fast_hash_len) &&
             ok(p.fast.skip_shift, c.fast_skip_shift) && ok(p.fast.max_step, c.fast_max_step) &&
             ok(p.fast.long_hash, c.fast_long_hash) && ok(p.fast.lazy, c.fast_lazy) &&
             (p.fast.hash_len <= 6 || (p.fast.long_hash == 0 && p.fast.lazy == 0));
    default:
      return false;
  }
}

bool lzvn_params_ok(const vemralzvn_params& p) {
  vemralzvn_caps c{};
  vemralzvn_get_capabilities(&c);
  switch (p.strategy) {
    case VEMRALZ_STRATEGY_HASH:
      return in_range(p.hash.hash_bits, c.hash_hash_bits_min, c.hash_hash_bits_max) &&
             in_range(p.hash.ways, c.hash_ways_min, c.hash_ways_max);
    case VEMRALZ_STRATEGY_OPTIMAL:
      return in_range(p.optimal.depth, c.optimal_depth_min, c.optimal_depth_max) &&
             in_range(p.optimal.candidates, c.optimal_candidates_min, c.optimal_candidates_max) &&
             in_range(p.optimal.hash_bits, c.optimal_hash_bits_min, c.optimal_hash_bits_max) &&
             in_range(p.optimal.states, c.optimal_states_min, c.optimal_states_max);
    case VEMRALZ_STRATEGY_FAST:
      return in_range(p.fast.hash_bits, c.fast_hash_bits_min, c.fast_hash_bits_max) &&
             in_range(p.fast.hash_len, c.fast_hash_len_min, c.fast_hash_len_max) &&
             in_range(p.fast.skip_shift, c.fast_skip_shift_min, c.fast_skip_shift_max) &&
             in_range(p.fast.max_step, c.fast_max_step_min, c.fast_max_step_max) &&
             in_range(p.fast.long_hash, c.fast_long_hash_min, c.fast_long_hash_max) &&
             in_range(p.fast.lazy, c.fast_lazy_min, c.fast_lazy_max) &&
             (p.fast.hash_len <= 6 || (p.fast.long_hash == 0 && p.fast.lazy == 0));
    default:
      return false;
  }
}

bool lzbitmap_params_ok(const vemralzbitmap_params& p) {
  vemralzbitmap_caps c{};
  vemralzbitmap_get_capabilities(&c);
  // The fast strategy has limits of its own in the capabilities, so it is settled here and never
  // reaches the general ranges below.
  if (p.strategy == ZBM_STRATEGY_FAST) {
    return in_range(p.hash_bits, c.fast_hash_bits_min, c.fast_hash_bits_max) &&
           in_range(p.ways, c.fast_ways_min, c.fast_ways_max) &&
           in_range(p.history_depth, c.fast_history_depth_min, c.fast_history_depth_max) &&
           in_range(p.keep_literals, c.fast_keep_literals_min, c.fast_keep_literals_max) &&
           in_range(p.skip_shift, c.fast_skip_shift_min, c.fast_skip_shift_max);
  }
  if (p.strategy != ZBM_STRATEGY_APPEND && p.strategy != ZBM_STRATEGY_DEFAULT &&
      p.strategy != ZBM_STRATEGY_BEAM) {
    return false;
  }
  bool ok = in_range(p.hash_bits, c.hash_bits_min, c.hash_bits_max) &&
            in_range(p.ways, c.ways_min, c.ways_max) &&
            in_range(p.wide_kernels, c.wide_kernels_min, c.wide_kernels_max) &&
            in_range(p.history_depth, c.history_depth_min, c.history_depth_max) &&
            in_range(p.near_span, c.near_span_min, c.near_span_max) &&
            in_range(p.keep_literals, c.keep_literals_min, c.keep_literals_max);
  // Append and beam have further fields to check; the default strategy has passed once the common
  // ranges hold.
  if (p.strategy == ZBM_STRATEGY_APPEND) {
    ok = ok && in_range(p.candidates, c.candidates_min, c.candidates_max) &&
         in_range(p.passes, c.passes_min, c.passes_max);
  } else if (p.strategy == ZBM_STRATEGY_BEAM) {
    const std::int32_t w = p.beam_width;
    // The width must be a power of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails. The test for
    // w > 0 comes first because 0 would pass the bit test too.
    ok = ok && in_range(p.candidates, c.candidates_min, c.candidates_max) &&
         in_range(w, c.beam_width_min, c.beam_width_max) && w > 0 && (w & (w - 1)) == 0 &&
         p.wide_kernels == 1;
  }
  return ok;
}

Result encode_vemra_lzfse(std::span<const std::uint8_t> in, std::int32_t level, CodecScratch& s) {
  vemralzfse_params p{};
  vemralzfse_params_for_level(level, &p);
  // The parameters are checked before they are used to size anything, so a level whose preset is
  // out of range costs no allocation.
  if (!lzfse_params_ok(p) || in.size() > kMaxChunk) return std::nullopt;
  const std::uint64_t need = vemralzfse_scratch_size(&p);
  const std::uint64_t bound = vemralzfse_encode_bound(in.size(), &p);
  std::uint8_t* const stream = scratch_then_stream(s.lzfse, need, bound);
  // The encoder is told the exact scratch size, not the buffer's: the bytes behind it belong to
  // the stream it is writing.
  const std::uint64_t r = vemralzfse_encode_buffer_advanced(stream, bound, in.data(), in.size(),
                                                            s.lzfse.data(), need, &p);
  return copy_out(stream, r, in.size());
}

Result encode_vemra_lzvn(std::span<const std::uint8_t> in, std::int32_t level, CodecScratch& s) {
  vemralzvn_params p{};
  vemralzvn_params_for_level(level, &p);
  if (!lzvn_params_ok(p) || in.size() > kMaxChunk) return std::nullopt;
  const std::uint64_t need = vemralzvn_scratch_size(&p);
  const std::uint64_t bound = vemralzvn_encode_bound(in.size());
  std::uint8_t* const stream = scratch_then_stream(s.lzvn, need, bound);
  const std::uint64_t r = vemralzvn_encode_buffer_advanced(stream, bound, in.data(), in.size(),
                                                           s.lzvn.data(), need, &p);
  return copy_out(stream, r, in.size());
}

Result encode_vemra_lzbitmap(std::span<const std::uint8_t> in, std::int32_t level,
                             CodecScratch& s) {
  vemralzbitmap_params p{};
  vemralzbitmap_params_for_level(level, &p);
  if (!lzbitmap_params_ok(p)) return std::nullopt;
  const std::uint64_t need = vemralzbitmap_scratch_size(&p);
  const std::uint64_t bound = vemralzbitmap_encode_bound(in.size());
  // Room for the area to start at the first 64-byte boundary of the buffer (the encoder's hash
  // buckets are then whole cache lines), and behind the area for the stream: only the stream's
  // own bytes are then copied out, rather than a vector of the bound's size zero-filled for every
  // chunk.
  grow(s.lzbitmap,
       static_cast<std::size_t>((need + 64) / 8 + (need % 8 != 0 ? 1 : 0)) + words_for(bound));
  const auto base = reinterpret_cast<std::uintptr_t>(s.lzbitmap.data());
  // Worked out again for every chunk, as growing may have moved the buffer. A base ending in 0x08
  // rounds up to 0x40, an offset of 56; the offset is at most 63, which the 64 spare bytes above
  // cover.
  s.lzbitmap_offset = static_cast<std::size_t>(((base + 63) & ~std::uintptr_t{63}) - base);
  auto* area = reinterpret_cast<std::uint8_t*>(s.lzbitmap.data()) + s.lzbitmap_offset;
  std::uint8_t* const stream = area + need;
  const std::uint64_t r =
      vemralzbitmap_encode_buffer_advanced(stream, bound, in.data(), in.size(), area, need, &p);
  return copy_out(stream, r, in.size());
}

Result encode_vemra_lz4(std::span<const std::uint8_t> in, std::int32_t level, CodecScratch& s) {
  vemralz4_params p{};
  vemralz4_params_for_level(level, &p);
  const std::size_t need = vemralz4_scratch_size(&p);
  // A scratch size of 0 is taken as a refusal of the parameters; this encoder has no range check
  // of its own here.
  if (need == 0) return std::nullopt;
  grow(s.lz4, words_for(need));
  Bytes out(vemralz4_encode_bound(in.size()));
  // The scratch is passed at its full grown size, which can exceed what this level needs after a
  // larger one; the output has its own vector, so nothing else shares the buffer.
  const std::size_t r = vemralz4_encode_buffer_advanced(
      out.data(), out.size(), in.data(), in.size(), s.lz4.data(), s.lz4.size() * 8, &p);
  return finish(std::move(out), r, in.size());
}

}  // namespace

// Runs when encode_zlib replaces the compressor for another level, and when a scratch that holds
// one is destroyed.
void ZlibCompressorDeleter::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

std::optional<std::vector<std::uint8_t>> encode_chunk(std::span<const std::uint8_t> input,
                                                      Algorithm algorithm, CodecScratch& scratch) {
  // Answered before the empty check, so an empty stored chunk gives an empty vector while every
  // other algorithm gives nothing for it.
  if (algorithm.tag == AlgorithmTag::Stored) return Bytes(input.begin(), input.end());
  if (input.empty()) return std::nullopt;
  switch (algorithm.tag) {
    case AlgorithmTag::Zlib:
      return encode_zlib(input, algorithm.param, scratch);
    case AlgorithmTag::Lzfse:
      // The platform encoders take no level: the algorithm's param is not looked at for these
      // four.
      return encode_platform(input, platform::COMPRESSION_LZFSE, scratch);
    case AlgorithmTag::Lzvn:
      return encode_platform(input, platform::COMPRESSION_LZVN, scratch);
    case AlgorithmTag::Lzbitmap:
      return encode_platform(input, platform::COMPRESSION_LZBITMAP, scratch);
    case AlgorithmTag::Lz4:
      return encode_platform(input, platform::COMPRESSION_LZ4, scratch);
    case AlgorithmTag::VemraLzfse:
      return encode_vemra_lzfse(input, algorithm.param, scratch);
    case AlgorithmTag::VemraLzvn:
      return encode_vemra_lzvn(input, algorithm.param, scratch);
    case AlgorithmTag::VemraLzbitmap:
      return encode_vemra_lzbitmap(input, algorithm.param, scratch);
    case AlgorithmTag::VemraLz4:
      return encode_vemra_lz4(input, algorithm.param, scratch);
    case AlgorithmTag::Stored:
      break;
  }
  return std::nullopt;
}

// Thread scratches: each thread's slot lives in thread-local storage and is listed in a registry
// so that the end-of-run release can reach every one of them.
struct ThreadScratch::Slot {
  // Held by the borrowing thread for the whole loan, and by the release or the measuring while
  // they touch the scratch.
  std::mutex m;
  CodecScratch scratch;
};

namespace {

struct Registry {
  std::mutex m;
  std::vector<ThreadScratch::Slot*> slots;
};

// Leaked on purpose: thread-local slots unregister during thread exit, possibly after static
// destruction began.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct SlotOwner {
  std::unique_ptr<ThreadScratch::Slot> slot;
  ~SlotOwner() {
    if (!slot) return;
    Registry& r = registry();
    std::lock_guard lock(r.m);
    // The slot leaves the list before it is freed, since the member is destroyed only after this
    // body. A release in progress holds the registry's lock, so the slot it is working on cannot
    // vanish under it.
    std::erase(r.slots, slot.get());
  }
};

thread_local SlotOwner t_slot;

// Counts capacity rather than size, as that is what stays allocated. The platform buffer is
// counted in bytes and the others in 8-byte words; the libdeflate compressor is not part of the
// sum.
std::size_t scratch_bytes(const CodecScratch& s) {
  return s.platform.capacity() +
         8 * (s.lzfse.capacity() + s.lzvn.capacity() + s.lzbitmap.capacity() + s.lz4.capacity() +
              s.zlib_stream.capacity());
}

}  // namespace

ThreadScratch::ThreadScratch() {
  // Only a thread's first loan creates and lists a slot; later ones go straight to the slot's
  // mutex. The registry's lock ends with this block, so waiting for the slot never holds up other
  // threads.
  if (!t_slot.slot) {
    t_slot.slot = std::make_unique<Slot>();
    Registry& r = registry();
    std::lock_guard lock(r.m);
    r.slots.push_back(t_slot.slot.get());
  }
  slot_ = t_slot.slot.get();
  // The mutex is not recursive: a thread must end one loan before it starts another.
  slot_->m.lock();
}

ThreadScratch::~ThreadScratch() { slot_->m.unlock(); }

// The reference is good only while this ThreadScratch lives; afterwards a release may empty the
// scratch at any time.
CodecScratch& ThreadScratch::get() { return slot_->scratch; }

std::optional<std::vector<std::uint8_t>> encode_chunk_on_thread(std::span<const std::uint8_t> input,
                                                                Algorithm algorithm) {
  // Keeps the slot locked until the encode is done. The result owns its bytes, so it outlives the
  // loan.
  ThreadScratch borrowed;
  return encode_chunk(input, algorithm, borrowed.get());
}

// Waits for each slot's current loan to end, so it must not be called by a thread that holds a
// ThreadScratch itself. The slots stay listed, and a thread that encodes again simply grows its
// buffers anew.
void release_thread_scratches() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  for (ThreadScratch::Slot* slot : r.slots) {
    // Declared before the slot's lock, so it is destroyed after it: the old buffers, now in here,
    // are freed once the slot is open to its thread again.
    CodecScratch empty;
    std::lock_guard slot_lock(slot->m);
    std::swap(slot->scratch, empty);
  }
}

std::size_t thread_scratch_bytes() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  std::size_t total = 0;
  for (ThreadScratch::Slot* slot : r.slots) {
    // Takes the locks in the same order as the release, and waits for loans in the same way. The
    // total adds up slots read one after another, not at a single moment.
    std::lock_guard slot_lock(slot->m);
    total += scratch_bytes(slot->scratch);
  }
  return total;
}

}  // namespace vortle::brimfold
