// The container forms the encode operation chooses, its failures, and its memory behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "lzfse_test_util.h"
#include "vemra-lz/lzvn/lzvn.h"

using namespace lzfse_test;

namespace {

// Copying through memcpy allows any offset, aligned or not. The value is taken in host byte order,
// as raw_form writes it.
uint32_t u32(const Bytes& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

std::string magic(const Bytes& b, size_t off) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), 4);
}

// Builds the expected raw container: 4 bytes of magic, 4 of size, the input and the 4-byte end
// marker, so n + 12 bytes in all.
Bytes raw_form(const Bytes& in) {
  Bytes r = {'b', 'v', 'x', '-'};
  const uint32_t n = static_cast<uint32_t>(in.size());
  r.insert(r.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
  r.insert(r.end(), in.begin(), in.end());
  r.insert(r.end(), {'b', 'v', 'x', '$'});
  return r;
}

// The LZVN payload the container should embed: the LZVN encoder at the trial's parameters.
Bytes lzvn_payload(const Bytes& in, int lzvn_level) {
  vemralzvn_params lp;
  vemralzvn_params_for_level(lzvn_level, &lp);
  // Replaces one value of the level's preset; the expected payload matches the container's only
  // while both use the same parameters.
  lp.field[0] = 12;
  Bytes out(4096);
  const uint64_t n =
      vemralzvn_encode_buffer_advanced(out.data(), 4096, in.data(), in.size(), nullptr, 0, &lp);
  // If the encoder returns 0, the payload is empty, which the caller reads as no usable LZVN form.
  out.resize(n);
  return out;
}

}  // namespace

TEST(LzfseContainer, EmptyInputIsTheEndMarkerAlone) {
  for (int level : {-5, -1, 0, 5, 6, 11}) {
    EXPECT_EQ(encode_level({}, level), (Bytes{'b', 'v', 'x', '$'})) << level;
    // Four bytes are exactly enough for the marker; with three the call must fail.
    EXPECT_EQ(encode_level({}, level, 4), (Bytes{'b', 'v', 'x', '$'})) << level;
    EXPECT_TRUE(encode_level({}, level, 3).empty()) << level;
  }
}

TEST(LzfseContainer, TinyInputsAreRawBlocks) {
  for (size_t n = 1; n <= 7; ++n) {
    const Bytes in(n, 'a');
    // Even seven equal bytes stay raw, whatever the level.
    for (int level : {-5, 0, 6}) EXPECT_EQ(encode_level(in, level), raw_form(in)) << n;
  }
}

TEST(LzfseContainer, SmallInputsGetTheLzvnBlockOrTheRawBlock) {
  // Below 736 bytes the bound leaves no room for a compressed block.
  const Bytes inputs[] = {Bytes(8, 0),   Bytes(100, 'x'),      wordy(300, 2),
                          wordy(735, 3), random_bytes(200, 4), random_bytes(735, 5)};
  for (const Bytes& in : inputs) {
    for (int level : {-5, -1, 0, 3, 6}) {
      const Bytes out = encode_level(in, level);
      ASSERT_GE(out.size(), 4u);
      ASSERT_NE(magic(out, 0), "bvx2");
      // The trial has just two settings: negative levels use LZVN level -4, all others LZVN level
      // 0.
      const Bytes payload = lzvn_payload(in, level < 0 ? -4 : 0);
      // The LZVN form adds 12 bytes of header and 4 of marker, the raw form 12 in all. So payload
      // + 4 <= n means that LZVN is no larger than raw, and a tie goes to LZVN: 100 input bytes
      // allow a payload of up to 96.
      if (!payload.empty() && payload.size() + 4 <= in.size()) {
        ASSERT_EQ(magic(out, 0), "bvxn") << in.size() << " level " << level;
        EXPECT_EQ(u32(out, 4), in.size());
        EXPECT_EQ(u32(out, 8), payload.size());
        // The payload lies between the 12-byte header and the 4-byte marker and must match the
        // direct encoder byte for byte.
        EXPECT_EQ(Bytes(out.begin() + 12, out.end() - 4), payload);
        EXPECT_EQ(magic(out, out.size() - 4), "bvx$");
      } else {
        EXPECT_EQ(out, raw_form(in)) << in.size() << " level " << level;
      }
    }
  }
}

TEST(LzfseContainer, LargerInputsSkipTheLzvnTrial) {
  // Zeros would also pack well as LZVN, so finding bvx2 here shows which path was taken.
  const Bytes zeros(4096, 0);
  for (int level : {-5, 0, 6}) {
    const Bytes out = encode_level(zeros, level);
    EXPECT_EQ(magic(out, 0), "bvx2") << level;
  }
  const Bytes noise = random_bytes(4096, 7);
  EXPECT_EQ(encode_level(noise, 0), raw_form(noise));
  const Bytes chunk = random_bytes(65536, 8);
  // 65536 + 12: noise costs no more than the raw framing at each of these levels.
  for (int level : {-5, -1, 0, 5, 6}) EXPECT_EQ(encode_level(chunk, level).size(), 65548u);
}

TEST(LzfseContainer, AnOverLongInputIsRefused) {
  // One byte more than the 65536 accepted in the previous test.
  const Bytes in(65537, 0);
  for (int level : {-5, 0, 6}) EXPECT_TRUE(encode_level(in, level).empty());
}

TEST(LzfseContainer, TooSmallOutputs) {
  // No compressed block below 752 bytes of room; the raw block needs n + 12.
  const Bytes zeros(5000, 0);
  EXPECT_TRUE(encode_level(zeros, 0, 751).empty());
  const Bytes c = encode_level(zeros, 0);
  ASSERT_EQ(magic(c, 0), "bvx2");
  // The finished stream is smaller than 752 bytes, so the failure at 751 comes from the room
  // required up front, not from the final size.
  ASSERT_LT(c.size(), 752u);
  EXPECT_EQ(encode_level(zeros, 0, 752), c);
  // Small input: the LZVN form still fits where the compressed form cannot.
  const Bytes small(1000, 0);
  // 100 bytes are too few for the raw form, which needs 1012, and for the 752 a compressed block
  // asks for, which leaves LZVN.
  const Bytes s = encode_level(small, 0, 100);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(magic(s, 0), "bvxn");
  EXPECT_TRUE(encode_level(small, 0, static_cast<int64_t>(s.size()) - 1).empty());
  // With less room than the raw block needs, the compressed form is the only answer; the
  // writer's room checks ask for some slack beyond its final size.
  const Bytes text = wordy(20000, 9);
  const Bytes full = encode_level(text, 1);
  ASSERT_EQ(magic(full, 0), "bvx2");
  EXPECT_EQ(encode_level(text, 1, static_cast<int64_t>(full.size()) + 64), full);
  EXPECT_TRUE(encode_level(text, 1, static_cast<int64_t>(full.size()) - 1).empty());
}

TEST(LzfseContainer, NothingIsWrittenBeyondTheCapacity) {
  const Bytes inputs[] = {wordy(30000, 11), random_bytes(3000, 12), Bytes(9000, 'q')};
  for (const Bytes& in : inputs) {
    for (int level : {-5, -2, 0, 4, 6}) {
      const vemralzfse_params p = params(level);
      std::vector<uint64_t> scratch((vemralzfse_scratch_size(&p) + 7) / 8);
      const uint64_t full = encode(in, p).size();
      // Capacities rise by 97 up to 800, then by about a twentieth of the full size, so that both
      // the early room checks and the later writes meet a limit. For 3012 bytes of raw output the
      // later step is 151.
      for (uint64_t cap = 0; cap <= full + 40; cap += (cap < 800 ? 97 : 1 + full / 20)) {
        // The 64 bytes after the stated capacity hold a pattern; a change in any of them reveals a
        // write past the end.
        Bytes out(cap + 64, 0xA5);
        const uint64_t n = vemralzfse_encode_buffer_advanced(
            out.data(), cap, in.data(), in.size(), scratch.data(), scratch.size() * 8, &p);
        // Failure returns 0 and passes too; this test is about staying inside the buffer, not
        // about success.
        EXPECT_LE(n, cap);
        for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << cap;
      }
    }
  }
}

TEST(LzfseContainer, ScratchTooSmallOrAbsent) {
  const Bytes in = wordy(10000, 13);
  for (int level : {-5, 0, 6}) {
    const vemralzfse_params p = params(level);
    const uint64_t need = vemralzfse_scratch_size(&p);
    // Holds at least need bytes, so only the size passed below is too small, not the memory
    // itself.
    std::vector<uint64_t> scratch(need / 8 + 1);
    Bytes out(vemralzfse_encode_bound(in.size(), &p), 0x11);
    EXPECT_EQ(vemralzfse_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(),
                                                scratch.data(), need - 1, &p),
              0u);
    // The size check has to come before any output, since a refused call must leave the buffer as
    // it was.
    EXPECT_EQ(out, Bytes(out.size(), 0x11)) << "nothing written";
    const Bytes with = encode(in, p);
    const uint64_t n = vemralzfse_encode_buffer_advanced(out.data(), out.size(), in.data(),
                                                         in.size(), nullptr, 0, &p);
    out.resize(n);
    // Scratch that the call obtains itself must lead to the same bytes as scratch from the caller.
    EXPECT_EQ(out, with) << level;
  }
}

TEST(LzfseContainer, CallsAreIndependentOfEarlierScratchContents) {
  const Bytes a = wordy(40000, 14);
  const Bytes b = wordy(30000, 15);
  for (int level : {-5, -1, 0, 2, 5}) {
    const vemralzfse_params p = params(level);
    std::vector<uint64_t> scratch((vemralzfse_scratch_size(&p) + 7) / 8, 0);
    Bytes out(vemralzfse_encode_bound(a.size(), &p));
    // The reference for b, made without the scratch that the calls below share.
    const Bytes fresh = encode(b, p);
    // This run is there to leave its traces in the scratch. Since a is longer than b, leftover
    // positions may lie beyond the end of b; if the next call relied on them, its output would
    // differ from the reference.
    vemralzfse_encode_buffer_advanced(out.data(), out.size(), a.data(), a.size(), scratch.data(),
                                      scratch.size() * 8, &p);
    const uint64_t n = vemralzfse_encode_buffer_advanced(out.data(), out.size(), b.data(), b.size(),
                                                         scratch.data(), scratch.size() * 8, &p);
    out.resize(n);
    EXPECT_EQ(out, fresh) << level;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts the calls to malloc of this thread while armed.
namespace {
// Being per thread, the counter ignores allocations made by other threads while it is armed.
thread_local bool g_counting = false;
thread_local size_t g_mallocs = 0;
}  // namespace
extern "C" void* __libc_malloc(size_t);
// Takes the place of malloc for the whole test program and passes each request on to glibc's own
// allocator. Sanitizers bring their own malloc, so this part is left out of those builds.
extern "C" void* malloc(size_t n) {
  if (g_counting) ++g_mallocs;
  return __libc_malloc(n);
}

TEST(LzfseContainer, AllocatesOnlyWithoutScratch) {
  const Bytes in = wordy(20000, 16);
  for (int level : {-5, 0, 6}) {
    const vemralzfse_params p = params(level);
    std::vector<uint64_t> scratch((vemralzfse_scratch_size(&p) + 7) / 8);
    Bytes out(vemralzfse_encode_bound(in.size(), &p));
    // Scratch and output are allocated before counting starts, and the checks run after it stops,
    // so that neither vectors nor GoogleTest add to the count.
    g_mallocs = 0;
    g_counting = true;
    const uint64_t with = vemralzfse_encode_buffer_advanced(
        out.data(), out.size(), in.data(), in.size(), scratch.data(), scratch.size() * 8, &p);
    g_counting = false;
    EXPECT_NE(with, 0u);
    EXPECT_EQ(g_mallocs, 0u) << level;
    g_mallocs = 0;
    g_counting = true;
    const uint64_t without = vemralzfse_encode_buffer_advanced(out.data(), out.size(), in.data(),
                                                               in.size(), nullptr, 0, &p);
    g_counting = false;
    EXPECT_EQ(without, with);
    // Exactly one allocation: all working memory has to come from a single block, so a second
    // malloc inside the encoder fails here.
    EXPECT_EQ(g_mallocs, 1u) << level;
  }
}
#endif
