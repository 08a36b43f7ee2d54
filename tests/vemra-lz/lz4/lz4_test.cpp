/*
 * Checks the LZ4 encoder's C interface, from level parameters and size formulas to exact frame
 * bytes, error codes and round trips through the platform decoder. Most tests run on two helpers:
 * encode turns a level into parameters, provides scratch and output and yields an empty vector on
 * failure, while decode yields the bytes or no value. Synthetic inputs come from generators with
 * fixed seeds, so a failure repeats on the next run. The tests share no state and can run in any
 * order.
 */
#include "vemra-lz/lz4/lz4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decoders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const Bytes& in, std::int32_t level, std::size_t cap) {
  vemralz4_params p{};
  vemralz4_params_for_level(level, &p);
  // Rounded up to whole 64-bit words, which also aligns the scratch for 8-byte access: 16431 bytes
  // become 2054 words, or 16432 bytes.
  std::vector<std::uint64_t> scratch((vemralz4_scratch_size(&p) + 7) / 8);
  Bytes out(cap);
  const std::size_t n = vemralz4_encode_buffer_advanced(
      out.data(), out.size(), in.data(), in.size(), scratch.data(), scratch.size() * 8, &p);
  // A failed encode returns 0, so callers see failure as an empty vector; even empty input gives
  // four bytes on success.
  out.resize(n);
  return out;
}

Bytes encode(const Bytes& in, std::int32_t level) {
  return encode(in, level, vemralz4_encode_bound(in.size()));
}

// The output buffer has exactly n bytes, so a stream that decodes to more is refused, and one that
// decodes to less comes back shorter and fails the caller's comparison.
std::optional<Bytes> decode(const Bytes& stream, std::size_t n) {
  Bytes out(n);
  auto r = vortle::platform::decode_lz4_framed(stream, out);
  if (!r) return std::nullopt;
  out.resize(*r);
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Bytes text(std::size_t n) {
  const std::string s = "the framed stream holds blocks of at most 64 KiB; ";
  Bytes v;
  std::mt19937 rng(5);
  while (v.size() < n) {
    // Appends a random prefix of 5 to 49 bytes of the 50-byte sentence, giving many repeats at
    // varying distances; the resize below trims the overshoot.
    v.insert(v.end(), s.begin(), s.begin() + 5 + rng() % (s.size() - 5));
  }
  v.resize(n);
  return v;
}

TEST(Lz4Params, LevelTableAndClamping) {
  struct Row {
    std::int32_t level, clamped, kind, acceleration, hc_level;
  };
  // Levels outside -5 to 10 are clamped before the lookup, so -9 gives the settings of -5 and 42
  // those of 10. Kind changes from 0 to 1 between levels 0 and 1.
  for (const Row r : {Row{-9, -5, 0, 128, 9}, Row{-5, -5, 0, 128, 9}, Row{-4, -4, 0, 64, 9},
                      Row{-1, -1, 0, 5, 9}, Row{0, 0, 0, 1, 9}, Row{1, 1, 1, 1, 2},
                      Row{7, 7, 1, 1, 9}, Row{10, 10, 1, 1, 12}, Row{42, 10, 1, 1, 12}}) {
    vemralz4_params p{};
    EXPECT_EQ(vemralz4_params_for_level(r.level, &p), r.clamped);
    EXPECT_EQ(p.kind, r.kind) << r.level;
    EXPECT_EQ(p.acceleration, r.acceleration) << r.level;
    EXPECT_EQ(p.hc_level, r.hc_level) << r.level;
  }
  // INT_MIN cannot be mistaken for a clamped level.
  EXPECT_EQ(vemralz4_params_for_level(0, nullptr), INT_MIN);
}

TEST(Lz4Params, ScratchSizesAndBound) {
  vemralz4_params p{0, 1, 9};
  EXPECT_EQ(vemralz4_scratch_size(&p), 16431u);
  p = {0, 65538, 9};
  // A size of 0 means the parameters are refused: here for the acceleration, below for hc_level
  // 13, kind 2 and a null pointer.
  EXPECT_EQ(vemralz4_scratch_size(&p), 0u);
  p = {1, 1, 12};
  EXPECT_EQ(vemralz4_scratch_size(&p), 262215u);
  p = {1, 1, 13};
  EXPECT_EQ(vemralz4_scratch_size(&p), 0u);
  p = {2, 1, 1};
  EXPECT_EQ(vemralz4_scratch_size(&p), 0u);
  EXPECT_EQ(vemralz4_scratch_size(nullptr), 0u);
  // The bound is the input size, plus 8 bytes of header for each started 64 KiB block, plus the
  // 4-byte end marker: 1 + 8 + 4 = 13.
  EXPECT_EQ(vemralz4_encode_bound(0), 4u);
  EXPECT_EQ(vemralz4_encode_bound(1), 13u);
  EXPECT_EQ(vemralz4_encode_bound(65536), 65548u);
  EXPECT_EQ(vemralz4_encode_bound(65537), 65537u + 16 + 4);
}

TEST(Lz4Frame, ExactShapes) {
  EXPECT_EQ(encode({}, 0), (Bytes{'b', 'v', '4', '$'}));
  const Bytes four = {1, 2, 3, 4};
  // A raw block is its magic, a 32-bit little-endian size and the bytes themselves.
  EXPECT_EQ(encode(four, 0),
            (Bytes{'b', 'v', '4', '-', 4, 0, 0, 0, 1, 2, 3, 4, 'b', 'v', '4', '$'}));

  // 65537 compressible bytes: one compressed block of 65536 and a raw block of one byte.
  const Bytes big = text(65537);
  const Bytes s = encode(big, 0);
  ASSERT_GT(s.size(), 12u);
  EXPECT_EQ(std::memcmp(s.data(), "bv41", 4), 0);
  // The decoded size, little-endian: 0x00010000 is 65536.
  EXPECT_EQ(Bytes(s.begin() + 4, s.begin() + 8), (Bytes{0, 0, 1, 0}));
  // The compressed payload size, which ends the 12-byte header and locates the next block.
  const std::uint32_t c = s[8] | s[9] << 8 | s[10] << 16 | s[11] << 24;
  // Header and payload, then 8 + 1 bytes for the raw block, then the marker.
  ASSERT_EQ(s.size(), 12 + c + 9 + 4);
  EXPECT_EQ(std::memcmp(s.data() + 12 + c, "bv4-", 4), 0);
  EXPECT_EQ(s[12 + c + 4], 1);
  EXPECT_EQ(s[12 + c + 8], big.back());
  EXPECT_EQ(std::memcmp(s.data() + s.size() - 4, "bv4$", 4), 0);
  EXPECT_EQ(decode(s, big.size()), big);
}

TEST(Lz4Frame, IncompressibleDataAndOutputCapacity) {
  const Bytes r = random_bytes(100000);
  const std::size_t bound = vemralz4_encode_bound(r.size());
  const Bytes s = encode(r, 0, bound);
  ASSERT_EQ(s.size(), bound);  // two raw blocks and the marker
  EXPECT_EQ(std::memcmp(s.data(), "bv4-", 4), 0);
  // The second header follows 8 header bytes and 65536 raw bytes; its block holds the remaining
  // 34464.
  EXPECT_EQ(std::memcmp(s.data() + 65544, "bv4-", 4), 0);
  // With one byte less than the raw form needs, the call must fail instead of returning a
  // truncated stream.
  EXPECT_TRUE(encode(r, 0, bound - 1).empty());
  EXPECT_TRUE(encode(r, 9, bound - 1).empty());
  EXPECT_EQ(decode(s, r.size()), r);
}

TEST(Lz4Frame, FramingErrors) {
  const Bytes in = text(1000);
  Bytes out(vemralz4_encode_bound(in.size()));
  std::size_t written = 0;
  std::vector<std::uint8_t> small(100);
  // A scratch buffer that is given but too small is an error; there is no fallback to allocation.
  EXPECT_EQ(vemralz4_encode_frame(out.data(), out.size(), in.data(), in.size(), &written,
                                  small.data(), small.size(), 0, 1),
            VEMRALZ4_ERR_ARGS);
  EXPECT_EQ(vemralz4_encode_frame(out.data(), out.size(), nullptr, 5, &written, nullptr, 0, 0, 1),
            VEMRALZ4_ERR_ARGS);
  // A null input is accepted when its size is 0, so this call gets as far as the missing room for
  // the 4-byte marker.
  EXPECT_EQ(vemralz4_encode_frame(out.data(), 3, nullptr, 0, &written, nullptr, 0, 0, 1),
            VEMRALZ4_ERR_SPACE);
  // Without scratch the call allocates its own.
  ASSERT_EQ(vemralz4_encode_frame(out.data(), out.size(), in.data(), in.size(), &written, nullptr,
                                  0, 1, 9),
            VEMRALZ4_OK);
  out.resize(written);
  EXPECT_EQ(decode(out, in.size()), in);
  // Kind 1 with hc_level 0 is refused; the buffer call reports this as 0, without an error code.
  vemralz4_params bad{1, 1, 0};
  EXPECT_EQ(vemralz4_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(), nullptr,
                                            0, &bad),
            0u);
  EXPECT_EQ(vemralz4_encode_buffer_advanced(out.data(), out.size(), in.data(), in.size(), nullptr,
                                            0, nullptr),
            0u);
}

TEST(Lz4Frame, RoundTripsAtEveryLevel) {
  Bytes periodic(65536);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = std::uint8_t(i % 7);
  // Sizes cover no block, one byte, exactly one full block and, with 200001 bytes, three full
  // blocks and a fourth of 3393.
  const std::vector<Bytes> inputs = {
      {},          {9},          Bytes(65536, 0), periodic, random_bytes(65536),
      text(65536), text(200001), random_bytes(5),
  };
  for (int level = -5; level <= 10; ++level) {
    for (const Bytes& in : inputs) {
      const Bytes s = encode(in, level);
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(decode(s, in.size()), in) << level << " " << in.size();
    }
  }
}

TEST(Lz4Decode, RejectsMalformedStreams) {
  const Bytes in = text(70000);
  const Bytes s = encode(in, 3);
  // The cuts leave nothing, part of the magic, a header one byte short, half the stream, and an
  // end marker without its last byte.
  for (std::size_t cut :
       {std::size_t(0), std::size_t(3), std::size_t(11), s.size() / 2, s.size() - 1}) {
    EXPECT_FALSE(decode(Bytes(s.begin(), s.begin() + cut), in.size())) << cut;
  }
  Bytes trailing = s;
  trailing.push_back(0);
  EXPECT_FALSE(decode(trailing, in.size()));
  Bytes wrong_magic = s;
  wrong_magic[3] = 'x';
  EXPECT_FALSE(decode(wrong_magic, in.size()));
  EXPECT_FALSE(decode(s, in.size() - 1));  // output too small
  Bytes bad_size = s;
  // Turns the first block's size from 65536 into 65537, which still fits the output, so only the
  // mismatch can cause the refusal.
  bad_size[4] ^= 1;  // decoded size no longer matches the block
  EXPECT_FALSE(decode(bad_size, in.size()));
}

// Real data: a bounded sample of corpus chunks.
TEST(Lz4Frame, CorpusChunksRoundTrip) {
  const std::filesystem::path root = "/var/tmp/vortle-corpus/files";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus not built (" VORTLE_CORPUS_SCRIPT ")";
  int chunks = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // The limit counts files read; later entries are still walked but skipped.
    if (!e.is_regular_file() || chunks >= 40) continue;
    std::ifstream f(e.path(), std::ios::binary);
    Bytes c(65536);
    f.read(reinterpret_cast<char*>(c.data()), std::streamsize(c.size()));
    // A file shorter than 64 KiB ends the read early, and gcount gives the bytes that really
    // arrived.
    c.resize(static_cast<std::size_t>(f.gcount()));
    for (int level : {-5, 0, 9}) EXPECT_EQ(decode(encode(c, level), c.size()), c) << e.path();
    ++chunks;
  }
}

}  // namespace
