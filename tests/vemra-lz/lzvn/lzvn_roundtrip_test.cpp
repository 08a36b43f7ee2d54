// Round trips of the LZVN encoder through the kernel decoder at every level,
// on corpus chunks and adversarial inputs, and the no-allocation guarantee.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "lzvn_test_util.h"
#include "vemra-lz/corpus_sample.h"
#include "vemra-lz/lzvn/lzvn.h"
#include "vemra-lz/lzvn/lzvn_internal.h"

using namespace lzvn_test;

// Counts heap allocations of this process while `g_counting` is set. Not
// under AddressSanitizer, which owns malloc itself.
#if defined(__SANITIZE_ADDRESS__)
#define LZVN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LZVN_UNDER_ASAN 1
#endif
#endif
#if !defined(LZVN_UNDER_ASAN)
#define LZVN_COUNT_MALLOC 1
extern "C" void* __libc_malloc(size_t);
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace
extern "C" void* malloc(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return __libc_malloc(n);
}
#endif

namespace {

constexpr int kMinLevel = -5;
constexpr int kMaxLevel = 10;

// Encodes at `level` and checks that the decoder gives the input back. Levels
// whose strategy is not available yet may answer 0 only where the literal-only
// form would be no help either; a 0 is never accepted from a strategy that
// exists.
void expect_round_trip(int level, const Bytes& src, const std::string& what) {
  const auto enc = encode_at(level, src);
  ASSERT_TRUE(enc.has_value()) << what << " level " << level;
  EXPECT_LE(enc->size(), vemralzvn_literal_size(src.size()) + 8) << what << " level " << level;
  ASSERT_GE(enc->size(), 8u);
  EXPECT_EQ(Bytes(enc->end() - 8, enc->end()), end_marker()) << what << " level " << level;
  const auto dec = decode(*enc, src.size());
  ASSERT_TRUE(dec.has_value()) << what << " level " << level << ": decoder refused the stream";
  EXPECT_TRUE(*dec == src) << what << " level " << level << ": decoded bytes differ";
}

std::vector<std::pair<std::string, Bytes>> adversarial_inputs() {
  std::vector<std::pair<std::string, Bytes>> v;
  v.emplace_back("empty", Bytes{});
  v.emplace_back("one byte", Bytes{0x7F});
  v.emplace_back("nine bytes", Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3});
  v.emplace_back("zeros 65536", Bytes(65536, 0));
  v.emplace_back("zeros 1000", Bytes(1000, 0));
  v.emplace_back("random 65536", random_bytes(65536, 7));
  v.emplace_back("random 4000", random_bytes(4000, 8));
  for (size_t period : {1, 2, 3, 7, 64, 271, 1535, 1536, 16383, 16384, 40000}) {
    const Bytes unit = random_bytes(period, static_cast<uint32_t>(period));
    Bytes b(65536);
    for (size_t i = 0; i < b.size(); ++i) b[i] = unit[i % period];
    v.emplace_back("period " + std::to_string(period), std::move(b));
  }
  {
    // Few distinct symbols: many short matches, all distance classes.
    Bytes b = random_bytes(65536, 9);
    for (auto& x : b) x &= 3;
    v.emplace_back("four symbols", std::move(b));
  }
  {
    // Text-like: words drawn from a small list, with random gaps.
    const char* words[] = {"lorem ",       "ipsum ", "dolor ",      "sit ",  "amet, ",
                           "consectetur ", "\n",     "adipiscing ", "elit; "};
    Bytes b;
    uint32_t x = 12345;
    while (b.size() < 65536) {
      x = x * 1103515245 + 12345;
      const char* w = words[(x >> 16) % 9];
      for (const char* c = w; *c && b.size() < 65536; ++c) b.push_back(static_cast<uint8_t>(*c));
      if ((x >> 8) % 13 == 0 && b.size() < 65536) b.push_back(static_cast<uint8_t>(x >> 24));
    }
    v.emplace_back("words", std::move(b));
  }
  {
    // Long literal stretches between matches, crossing the 400-byte backlog.
    Bytes b = random_bytes(65536, 10);
    for (size_t at = 5000; at + 300 < b.size(); at += 3000) {
      std::copy(b.begin() + (at - 4000 > at ? 0 : at - 4000), b.begin() + (at - 4000) + 50,
                b.begin() + at);
    }
    v.emplace_back("sparse copies", std::move(b));
  }
  for (size_t n : {17, 18, 19, 20, 21, 24, 25, 33, 100, 271, 272, 400, 401, 65535}) {
    Bytes b = random_bytes(n, static_cast<uint32_t>(n));
    for (auto& x : b) x &= 1;
    v.emplace_back("binary " + std::to_string(n), std::move(b));
  }
  return v;
}

// One instance per level, so that each stays short under the sanitizers.
class LzvnLevel : public testing::TestWithParam<int> {};

TEST_P(LzvnLevel, AdversarialInputsRoundTrip) {
  for (const auto& [what, src] : adversarial_inputs()) expect_round_trip(GetParam(), src, what);
}

TEST(LzvnRoundTrip, CompressibleInputsShrink) {
  const Bytes zeros(65536, 0);
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    const auto enc = encode_at(level, zeros);
    ASSERT_TRUE(enc.has_value());
    EXPECT_LT(enc->size(), 1000u) << level;
  }
}

TEST(LzvnRoundTrip, ParametersNoLevelUses) {
  // Two-table fast variants, odd slot counts and small tables.
  const auto inputs = adversarial_inputs();
  std::vector<vemralzvn_params> records;
  for (int long_hash : {0, 1}) {
    for (int lazy : {0, 1}) {
      for (int len : {4, 5, 6, 7, 8}) {
        if (len > 6 && (long_hash || lazy)) continue;
        vemralzvn_params p = params_at(-4);
        p.fast.hash_len = len;
        p.fast.long_hash = long_hash;
        p.fast.lazy = lazy;
        p.fast.hash_bits = len == 5 ? 10 : 14;
        p.fast.max_step = len == 6 ? 1 : 64;
        p.fast.skip_shift = len == 7 ? 1 : 31;
        records.push_back(p);
      }
    }
  }
  for (int ways : {3, 5, 7, 63}) {
    vemralzvn_params p = params_at(0);
    p.hash.ways = ways;
    p.hash.hash_bits = ways == 5 ? 10 : 12;
    records.push_back(p);
  }
  for (const auto& p : records) {
    for (const auto& [what, src] : inputs) {
      const std::string label = what + " strategy " + std::to_string(p.strategy) + " fields " +
                                std::to_string(p.field[0]) + "," + std::to_string(p.field[1]) +
                                "," + std::to_string(p.field[4]) + "," + std::to_string(p.field[5]);
      const auto enc = encode_with(p, src);
      ASSERT_TRUE(enc.has_value()) << label;
      EXPECT_EQ(decode(*enc, src.size()), src) << label;
    }
  }
}

TEST(LzvnRoundTrip, TightCapacitiesNeverOverrun) {
  // Below the bound the encoder answers a valid stream or 0 and never writes
  // past dst_capacity.
  const Bytes inputs[] = {random_bytes(3000, 11), Bytes(3000, 0xAB),
                          concat({random_bytes(1500, 12), random_bytes(1500, 12)})};
  for (const Bytes& src : inputs) {
    for (int level : {-5, -4, -3, -2, 0, 7, 8}) {
      const auto full = encode_at(level, src);
      ASSERT_TRUE(full.has_value());
      // Every capacity near 0 and near the needed size, a few in between.
      std::vector<uint64_t> caps;
      for (uint64_t c = 0; c < 24; ++c) caps.push_back(c);
      for (uint64_t c = 24; c + 30 < full->size(); c += 211) caps.push_back(c);
      for (uint64_t c = full->size() > 30 ? full->size() - 30 : 24; c <= full->size() + 20; ++c) {
        caps.push_back(c);
      }
      for (const uint64_t cap : caps) {
        Bytes dst(cap + 64, 0xCC);
        const vemralzvn_params p = params_at(level);
        auto& scratch = shared_scratch(p);
        const uint64_t n = vemralzvn_encode_buffer_advanced(dst.data(), cap, src.data(), src.size(),
                                                            scratch.data(), scratch.size() * 8, &p);
        for (size_t i = cap; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xCC) << level << " " << cap;
        if (n == 0) continue;
        ASSERT_LE(n, cap);
        dst.resize(n);
        EXPECT_EQ(decode(dst, src.size()), src) << level << " cap " << cap;
      }
    }
  }
}

TEST_P(LzvnLevel, CorpusChunksRoundTrip) {
  static const auto chunks = corpus_sample::named_chunks(24);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  const int level = GetParam();
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The optimal levels are slow; a third of the chunks is enough there.
    if (level >= 8 && i % 3 != 0) continue;
    expect_round_trip(level, chunks[i].second, chunks[i].first);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LzvnLevel, testing::Range(kMinLevel, kMaxLevel + 1),
                         [](const testing::TestParamInfo<int>& info) {
                           const int l = info.param;
                           return l < 0 ? "minus" + std::to_string(-l) : std::to_string(l);
                         });

TEST(LzvnScratch, GivenScratchAllocatesNothing) {
#ifndef LZVN_COUNT_MALLOC
  GTEST_SKIP() << "allocation counting is off under AddressSanitizer";
#else
  const Bytes src = concat({random_bytes(20000, 13), random_bytes(20000, 13), Bytes(5000, 1)});
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    const vemralzvn_params p = params_at(level);
    std::vector<uint64_t> scratch((vemralzvn_scratch_size(&p) + 7) / 8);
    Bytes dst(vemralzvn_encode_bound(src.size()));
    g_allocations = 0;
    g_counting = true;
    const uint64_t n = vemralzvn_encode_buffer_advanced(
        dst.data(), dst.size(), src.data(), src.size(), scratch.data(), scratch.size() * 8, &p);
    g_counting = false;
    EXPECT_GT(n, 0u) << level;
    EXPECT_EQ(g_allocations.load(), 0) << level;
    // Without scratch the call allocates its own (and frees it).
    g_counting = true;
    EXPECT_EQ(vemralzvn_encode_buffer_advanced(dst.data(), dst.size(), src.data(), src.size(),
                                               nullptr, 0, &p),
              n);
    g_counting = false;
    EXPECT_GT(g_allocations.load(), 0) << level;
  }
#endif
}

}  // namespace
