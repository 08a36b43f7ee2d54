// Round trips through the platform's LZBITMAP decoder: adversarial inputs at every default-
// strategy level, and sampled corpus chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decoders.h"
#include "test_data.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"

namespace {

// One scratch area reused across encodes, as the codec dispatcher does; stale contents must not
// change any output.
struct Encoder {
  // 64-bit elements keep the area aligned for 8-byte access. It only grows, so a level that needs
  // less than an earlier one is handed the larger area with the old contents in it.
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& in, int level) {
    vemralzbitmap_params p;
    vemralzbitmap_params_for_level(level, &p);
    const std::uint64_t need = vemralzbitmap_scratch_size(&p);
    // The need is in bytes and is rounded up to whole words: 17 bytes become 3 words, of which the
    // encoder is told all 24 bytes.
    if (words.size() * 8 < need) words.resize((need + 7) / 8);
    std::vector<std::uint8_t> out(vemralzbitmap_encode_bound(in.size()));
    const std::uint64_t n = vemralzbitmap_encode_buffer_advanced(
        out.data(), out.size(), in.data(), in.size(), words.data(), words.size() * 8, &p);
    // The encoder returns the stream length. A return of 0 leaves an empty vector, which is how
    // expect_round_trip recognises a failed encode.
    out.resize(n);
    return out;
  }
};

void expect_round_trip(Encoder& enc, const std::vector<std::uint8_t>& in, int level,
                       const std::string& what) {
  const auto stream = enc.encode(in, level);
  ASSERT_FALSE(stream.empty()) << what << " level " << level;
  ASSERT_LE(stream.size(), vemralzbitmap_encode_bound(in.size()));
  // The 64 spare bytes leave room for a decode that yields too much to show up as a wrong length
  // below. They also keep the buffer non-empty when the input is empty.
  std::vector<std::uint8_t> back(in.size() + 64);
  const auto n = vortle::platform::decode_lzbitmap(stream, back);
  ASSERT_TRUE(n.has_value()) << what << " level " << level << " size " << in.size();
  ASSERT_EQ(*n, in.size()) << what << " level " << level;
  back.resize(*n);
  ASSERT_TRUE(back == in) << what << " level " << level;
}

// From index `period` on, each byte equals the one `period` places earlier, so a match at that
// distance exists throughout. The period must not be 0, since it is the divisor of the index.
std::vector<std::uint8_t> periodic(std::size_t n, std::size_t period, std::uint32_t seed) {
  const auto pattern = random_bytes(period, seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = pattern[k % period];
  return v;
}

TEST(LzbitmapRoundTrip, AdversarialInputs) {
  struct Input {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // The sizes sit around the 32768-byte block: 32769 leaves a single byte for the second block,
  // 65536 fills two exactly. Among the periods, 255 is the largest that fits one byte, 256 the
  // smallest that needs two and 65535 the largest two can hold. That last input is 69536 bytes
  // long so that 4001 bytes have a copy to refer to.
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {0x7F}},
      {"14 bytes", random_bytes(14, 1)},
      {"15 bytes", random_bytes(15, 2)},
      {"15 zeros", std::vector<std::uint8_t>(15, 0)},
      {"23 bytes", mixed_bytes(23, 3)},
      {"zeros", std::vector<std::uint8_t>(65536, 0)},
      {"random", random_bytes(65536, 4)},
      {"period 8", periodic(65536, 8, 5)},
      {"period 255", periodic(65536, 255, 6)},
      {"period 256", periodic(65536, 256, 7)},
      {"period 65535", periodic(65536 + 4000, 65535, 8)},
      {"exactly 65536 mixed", mixed_bytes(65536, 9)},
      {"32769 mixed", mixed_bytes(32769, 10)},
      {"40000 mixed", mixed_bytes(40000, 11)},
  };
  // Odd lengths that leave a full row and a short row, or only a short row, at the end.
  for (std::size_t n : {100u, 1001u, 4099u, 32775u}) {
    // With 8-byte rows, 100 ends in a row of 4 bytes, 1001 in one of 1 and 4099 in one of 3, while
    // 32775 leaves 7 bytes alone in a second block. The length doubles as the seed, so each input
    // differs yet is the same on every run.
    inputs.push_back({"mixed " + std::to_string(n), mixed_bytes(n, static_cast<std::uint32_t>(n))});
  }
  Encoder enc;
  // The encoder outlives both loops, so after the first encode each one starts on tables left by
  // another input or level.
  for (int level = -2; level <= 6; ++level) {
    for (const Input& in : inputs) {
      expect_round_trip(enc, in.bytes, level, in.name);
      // A failed ASSERT returns only from expect_round_trip. Without this check the loops would go
      // on through the remaining inputs and levels.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(LzbitmapRoundTrip, CompressesWhatRepeats) {
  Encoder enc;
  for (int level = -2; level <= 6; ++level) {
    EXPECT_LT(enc.encode(std::vector<std::uint8_t>(65536, 0), level).size(), 2000u) << level;
    EXPECT_LT(enc.encode(periodic(65536, 256, 7), level).size(), 4000u) << level;
    // Random data never grows beyond the stored form.
    EXPECT_EQ(enc.encode(random_bytes(65536, 4), level).size(), 4 + 2 * (32768 + 6) + 6u);
  }
}

TEST(LzbitmapRoundTrip, OwnScratchGivesTheSameStream) {
  const auto in = mixed_bytes(50000, 21);
  Encoder enc;
  for (int level : {-2, 0, 4}) {
    vemralzbitmap_params p;
    vemralzbitmap_params_for_level(level, &p);
    std::vector<std::uint8_t> out(vemralzbitmap_encode_bound(in.size()));
    // A null scratch pointer with size 0 makes the encoder provide its own area. The result is
    // compared with one from the shared area, which from the second level on holds leftovers of
    // the level before.
    const std::uint64_t n = vemralzbitmap_encode_buffer_advanced(out.data(), out.size(), in.data(),
                                                                 in.size(), nullptr, 0, &p);
    out.resize(n);
    EXPECT_EQ(out, enc.encode(in, level)) << level;
  }
}

// A scratch area full of entries that look current (generation 1, positions within reach) must
// give the stream of a zeroed one: the tables count as cleared however they are cleared.
TEST(LzbitmapRoundTrip, StaleLookingScratchGivesTheSameStream) {
  const std::vector<std::vector<std::uint8_t>> inputs = {mixed_bytes(50000, 22),
                                                         mixed_bytes(3000, 23)};
  // Levels -4, 7 and 8 lie outside the range the round trips above cover, so the rule is checked
  // for their table use too.
  for (int level : {-4, -2, 0, 4, 6, 7, 8}) {
    vemralzbitmap_params p;
    vemralzbitmap_params_for_level(level, &p);
    std::vector<std::uint32_t> words((vemralzbitmap_scratch_size(&p) + 3) / 4);
    for (const auto& in : inputs) {
      std::vector<std::uint8_t> want(vemralzbitmap_encode_bound(in.size()));
      want.resize(vemralzbitmap_encode_buffer_advanced(want.data(), want.size(), in.data(),
                                                       in.size(), nullptr, 0, &p));
      // The fill is repeated for each input because the encode before it has overwritten the area.
      for (std::size_t k = 0; k < words.size(); ++k) {
        // The top byte is 1 and the low 16 bits are a scattered value from 0 to 65535: k = 0 gives
        // 0x01000000, k = 1 gives 0x01009E37.
        words[k] = 0x01000000u | (static_cast<std::uint32_t>(k * 2654435761u) >> 16);
      }
      std::vector<std::uint8_t> got(vemralzbitmap_encode_bound(in.size()));
      got.resize(vemralzbitmap_encode_buffer_advanced(got.data(), got.size(), in.data(), in.size(),
                                                      words.data(), words.size() * 4, &p));
      EXPECT_EQ(got, want) << "level " << level << " size " << in.size();
    }
  }
}

// A bounded sample of 64 KiB chunks from the shared corpus.
std::vector<std::vector<std::uint8_t>> corpus_chunks(std::size_t want) {
  const std::filesystem::path root = "/var/tmp/vortle-corpus/files";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return {};
  // The error_code forms report trouble through ec instead of throwing. If the walk fails midway,
  // the files found so far are still used.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Empty files are left out because they would make the chunk count below 0, and that count is
    // a divisor.
    if (it->is_regular_file(ec) && it->file_size(ec) > 0) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the fixed seed pick the same files on each run
  // over an unchanged corpus.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> chunks;
  if (files.empty()) return chunks;
  std::mt19937 rng(1234);
  // Unreadable files use up a try without giving a chunk, so the limit of four tries per wanted
  // chunk guarantees an end. The result may be shorter than asked, and the same chunk may be drawn
  // twice.
  for (std::size_t tries = 0; chunks.size() < want && tries < want * 4; ++tries) {
    const auto& f = files[rng() % files.size()];
    std::ifstream is(f, std::ios::binary);
    const auto size = std::filesystem::file_size(f, ec);
    if (ec || !is) continue;
    // Rounding up counts a partial last chunk: a file of 70000 bytes has 2, starting at 0 and
    // 65536, and the second is 4464 bytes long.
    const std::uint64_t chunks_in_file = (size + 65535) / 65536;
    const std::uint64_t at = (rng() % chunks_in_file) * 65536;
    std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(65536, size - at));
    is.seekg(static_cast<std::streamoff>(at));
    is.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (is.gcount() != static_cast<std::streamsize>(chunk.size())) continue;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

TEST(LzbitmapRoundTrip, CorpusChunks) {
  const auto chunks = corpus_chunks(12);
  if (chunks.empty()) GTEST_SKIP() << "corpus not present";
  Encoder enc;
  for (int level = -2; level <= 6; ++level) {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      expect_round_trip(enc, chunks[k], level, "corpus chunk " + std::to_string(k));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
