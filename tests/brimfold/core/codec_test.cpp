/*
 * Tests the encoding of single chunks by the stored, library-backed and in-house algorithms,
 * together with the scratch memory that encodes reuse. An encoder answers with bytes shorter than
 * its input or with nothing, and the answers are decoded again to compare them with the input. The
 * global allocation operators are replaced for the whole program, so that one test can count the
 * allocations of a single call. The last tests cover the per-thread scratches and their release
 * from another thread.
 */
#include "brimfold/src/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "brimfold/src/form.h"
#include "test_data.h"

// Counts the calling thread's allocations while enabled, to prove that a warmed-up scratch
// leaves the output buffer as the only allocation of an encode.
namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a non-null pointer even for 0 bytes.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vortle::brimfold {
namespace {

using A = Algorithm;
using testing::decode_stored;

// Stored is left out because callers expect each entry to refuse input it cannot shrink. For zlib,
// 1 and 12 are the ends of the accepted range: a test below sees 0 and 13 refused.
const std::vector<A>& every_encoder() {
  static const std::vector<A> all = {
      A::zlib(1),
      A::zlib(6),
      A::zlib(12),
      A::lzfse(),
      A::lzvn(),
      A::lzbitmap(),
      A::lz4(),
      A::vemra_lzfse(-5),
      A::vemra_lzfse(1),
      A::vemra_lzfse(10),
      A::vemra_lzvn(-5),
      A::vemra_lzvn(0),
      A::vemra_lzvn(10),
      A::vemra_lzbitmap(-2),
      A::vemra_lzbitmap(0),
      A::vemra_lzbitmap(6),
      A::vemra_lz4(-5),
      A::vemra_lz4(0),
      A::vemra_lz4(9),
  };
  return all;
}

TEST(EncodeChunk, EmptyAndOneByteInputs) {
  CodecScratch s;
  const std::vector<std::uint8_t> empty;
  auto stored = encode_chunk(empty, A::stored(), s);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
  // No output can be shorter than 0 bytes, so these give no value at all, unlike stored, which
  // gives an empty one.
  for (const A a : every_encoder()) EXPECT_FALSE(encode_chunk(empty, a, s)) << to_string(a);

  const std::vector<std::uint8_t> one = {42};
  EXPECT_FALSE(encode_chunk(one, A::lzfse(), s));
  EXPECT_EQ(encode_chunk(one, A::stored(), s), one);
  for (const A a : every_encoder()) EXPECT_FALSE(encode_chunk(one, a, s)) << to_string(a);
}

TEST(EncodeChunk, ZlibLevelsAndCompressorCache) {
  CodecScratch s;
  const auto data = testing::text_bytes(20000);
  EXPECT_FALSE(encode_chunk(data, A::zlib(0), s));
  EXPECT_FALSE(encode_chunk(data, A::zlib(13), s));
  // A refused level must not leave a compressor in the cache.
  EXPECT_EQ(s.zlib, nullptr);

  ASSERT_TRUE(encode_chunk(data, A::zlib(6), s));
  libdeflate_compressor* first = s.zlib.get();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(encode_chunk(data, A::zlib(6), s));
  EXPECT_EQ(s.zlib.get(), first);  // reused, not rebuilt
  EXPECT_EQ(s.zlib_level, 6);
  ASSERT_TRUE(encode_chunk(data, A::zlib(9), s));
  // Only the level is compared, since a rebuilt compressor may land at the old address.
  EXPECT_EQ(s.zlib_level, 9);
}

TEST(EncodeChunk, InHouseLengthLimits) {
  CodecScratch s;
  // One byte over a chunk. The data is periodic, so a refusal comes from the length and not from
  // poor compressibility.
  const auto big = testing::periodic_bytes(65537);
  EXPECT_FALSE(encode_chunk(big, A::vemra_lzfse(5), s));
  EXPECT_FALSE(encode_chunk(big, A::vemra_lzvn(0), s));
  // Longer inputs go to the LZBITMAP encoder; whatever it answers must decode.
  if (auto r = encode_chunk(big, A::vemra_lzbitmap(0), s)) {
    EXPECT_LT(r->size(), big.size());
    EXPECT_EQ(decode_stored(A::vemra_lzbitmap(0), *r, big.size()), big);
  }
}

TEST(EncodeChunk, RandomInputGivesNothing) {
  CodecScratch s;
  const auto data = testing::random_bytes(65536);
  for (const A a : every_encoder()) EXPECT_FALSE(encode_chunk(data, a, s)) << to_string(a);
}

// Every result is shorter than its input and decodes to it through the kernel's decoders.
TEST(EncodeChunk, ResultsAreShorterAndReadBack) {
  CodecScratch s;
  const std::vector<std::vector<std::uint8_t>> inputs = {
      testing::text_bytes(65536),        testing::text_bytes(3786, 3),
      testing::periodic_bytes(65536),    std::vector<std::uint8_t>(65536),
      std::vector<std::uint8_t>(5, 'a'), testing::text_bytes(1000, 9),
  };
  for (const A a : every_encoder()) {
    for (const auto& in : inputs) {
      auto r = encode_chunk(in, a, s);
      // Giving nothing is allowed here, so this loop would pass even if no encoder worked; the
      // loop after it demands a result from five of them.
      if (!r) continue;
      EXPECT_LT(r->size(), in.size()) << to_string(a);
      EXPECT_EQ(decode_stored(a, *r, in.size()), in) << to_string(a) << " " << in.size();
    }
  }
  // The library-backed encoders compress text for sure.
  for (const A a : {A::zlib(1), A::zlib(12), A::lz4(), A::vemra_lz4(0), A::vemra_lz4(9)}) {
    EXPECT_TRUE(encode_chunk(inputs[0], a, s)) << to_string(a);
  }
}

TEST(EncodeChunk, WarmScratchAllocatesOnlyTheOutput) {
  CodecScratch s;
  const auto data = testing::text_bytes(65536);
  std::vector<A> algos = every_encoder();
  algos.push_back(A::stored());
  for (const A a : algos) {
    // The warm-up must directly precede the counted call: the zlib levels share one cached
    // compressor, so zlib(6) replaces the one that zlib(1) left.
    encode_chunk(data, a, s);  // warm up: buffers and compressor
    t_allocations = 0;
    t_counting = true;
    auto r = encode_chunk(data, a, s);
    // Counting stops before the check, whose failure message would allocate too.
    t_counting = false;
    EXPECT_EQ(t_allocations, 1u) << to_string(a);
  }
}

TEST(ThreadScratch, ReleaseEmptiesEveryThreadsScratch) {
  const auto data = testing::text_bytes(65536);
  std::thread other([&] { encode_chunk_on_thread(data, A::vemra_lz4(9)); });
  other.join();  // that thread's slot is gone with it
  encode_chunk_on_thread(data, A::vemra_lz4(9));
  encode_chunk_on_thread(data, A::zlib(6));
  EXPECT_GT(thread_scratch_bytes(), 0u);
  release_thread_scratches();
  EXPECT_EQ(thread_scratch_bytes(), 0u);
  ThreadScratch mine;
  // The zlib encode above left a compressor in this thread's scratch, so null shows that release
  // dropped it.
  EXPECT_EQ(mine.get().zlib, nullptr);
}

TEST(ThreadScratch, ReleaseReachesThePoolWorkers) {
  const auto data = testing::text_bytes(64 * 65536);
  std::vector<ChunkRange> ranges;
  // The end needs no clamping because the size is a whole multiple of 65536, which gives 64 full
  // chunks.
  for (std::uint64_t s = 0; s < data.size(); s += 65536) ranges.push_back({s, s + 65536});
  ProgressTracker t;
  auto forms = encode_chunks_parallel(data, ranges, A::vemra_lzbitmap(3), t, false);
  ASSERT_TRUE(forms);
  EXPECT_EQ(forms->size(), ranges.size());
  EXPECT_GT(thread_scratch_bytes(), 1u << 20);  // the LZBITMAP area alone is over a megabyte
  release_thread_scratches();
  EXPECT_EQ(thread_scratch_bytes(), 0u);
}

}  // namespace
}  // namespace vortle::brimfold
