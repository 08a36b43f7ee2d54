// Every level of every in-house encoder over a fixed set of inputs, compared with a committed
// table of output digests. Faster encoders must write exactly the same streams: the table is
// never regenerated, a mismatch is a changed output.
//
// The inputs are built here (not shared with other tests, so that they can never drift) and from
// two small committed fixtures: source text and machine code. Their own digests are in the table
// too, so a changed input is told apart from a changed encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vemra-lz/isa/vector_isa.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzvn/lzvn.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Entry {
  const char* encoder;  // "lzvn", "lzfse", "lzbitmap", or "input" for the input itself
  int level;
  const char* input;
  uint64_t size;
  uint64_t digest;
};

constexpr Entry kTable[] = {
#include "digest_table.inc"
};

uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The folder comes from the build: __FILE__ may be relative to the build tree (a compiler cache
// rewrites it), and the tests run from another folder.
Bytes fixture(const char* name) {
  const auto path = std::filesystem::path(VORTLE_TEST_SOURCE_DIR) / "fixtures" / name;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read the fixture " + path.string());
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Input {
  std::string name;
  Bytes bytes;
};

// xorshift64, so that the generated inputs do not depend on any library's generator.
struct Rng {
  uint64_t x;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

std::vector<Input> inputs() {
  std::vector<Input> v;
  Rng rnd{0x9E3779B97F4A7C15ull};
  v.push_back({"empty", {}});
  v.push_back({"one", {0x41}});
  v.push_back({"eight", {1, 2, 3, 4, 5, 6, 7, 8}});
  v.push_back({"nine_same", Bytes(9, 7)});
  v.push_back({"zeros_64k", Bytes(65536, 0)});
  v.push_back({"zeros_5000", Bytes(5000, 0)});
  Bytes r(65536);
  for (auto& b : r) b = uint8_t(rnd());
  v.push_back({"random_64k", r});
  v.push_back({"random_300", Bytes(r.begin(), r.begin() + 300)});
  Bytes per(65536);
  for (size_t i = 0; i < per.size(); ++i) per[i] = uint8_t("abcdefg"[i % 7]);
  v.push_back({"period7", per});
  Bytes per2(40000);
  for (size_t i = 0; i < per2.size(); ++i) per2[i] = uint8_t((i % 1000) * 37 % 251);
  v.push_back({"period1000", per2});
  // Four symbols with a long copy and a zero tail.
  Bytes mix(65536);
  for (auto& b : mix) b = uint8_t(rnd() % 4);
  for (size_t i = 30000; i < 40000; ++i) mix[i] = mix[i - 20000];
  for (size_t i = 60000; i < mix.size(); ++i) mix[i] = 0;
  v.push_back({"four_symbols", mix});
  // Words of a small vocabulary: many short repeats at varied distances.
  Bytes words;
  const char* dict[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog. "};
  while (words.size() < 65536) {
    const char* w = dict[rnd() % 8];
    while (*w && words.size() < 65536) words.push_back(uint8_t(*w++));
  }
  v.push_back({"words", words});
  // Literal runs longer than 315 between short matches.
  Bytes sparse(20000);
  for (auto& b : sparse) b = uint8_t(rnd());
  for (size_t i = 5000; i < 5100; ++i) sparse[i] = sparse[i - 3000];
  for (size_t i = 12000; i < 12020; ++i) sparse[i] = sparse[i - 7000];
  v.push_back({"sparse", sparse});
  // Copies from near and far (past 32 KiB and to the window's edge), some with changed bytes,
  // and short patterns: matches of every length and distance class.
  Bytes copies;
  while (copies.size() < 65536) {
    const uint64_t kind = rnd() % 8, len = 1 + rnd() % 300;
    if (kind == 0 || copies.size() < 64) {
      for (uint64_t k = 0; k < len; ++k) copies.push_back(uint8_t(rnd() % 40));
    } else if (kind <= 5) {
      const uint64_t far = kind == 1 ? 65536 : (kind == 2 ? 600 : 64);
      const uint64_t dist = 1 + rnd() % std::min<uint64_t>(far, copies.size());
      const uint64_t noise = rnd() % 4;
      for (uint64_t k = 0; k < len; ++k) {
        uint8_t b = copies[copies.size() - dist];
        if (noise != 0 && rnd() % (8 * noise) == 0) b = uint8_t(rnd());
        copies.push_back(b);
      }
    } else {
      const uint64_t period = 1 + rnd() % 40;
      Bytes pat(period);
      for (auto& b : pat) b = uint8_t(rnd() % 40);
      for (uint64_t k = 0; k < len; ++k) copies.push_back(pat[k % period]);
    }
  }
  copies.resize(65536);
  v.push_back({"copies", copies});
  // Skewed bytes without matches to speak of: literal coding alone.
  Bytes skewed(65536);
  for (auto& b : skewed) b = uint8_t(__builtin_ctzll(rnd() | (1ull << 40)) * 3 + rnd() % 3);
  v.push_back({"skewed", skewed});
  // A table of little-endian records with slowly growing fields, as in binary data files.
  Bytes records;
  for (uint32_t i = 0; records.size() < 65536; ++i) {
    const uint32_t f[4] = {i * 16, 0x1000u + i * 3 + uint32_t(rnd() % 4), uint32_t(rnd() % 8), 0};
    for (const uint32_t x : f)
      for (int k = 0; k < 4; ++k) records.push_back(uint8_t(x >> (8 * k)));
  }
  records.resize(65536);
  v.push_back({"records", records});
  // One block repeated far beyond the longest match of any format.
  Bytes longrep(65536);
  for (size_t i = 0; i < 6000; ++i) longrep[i] = uint8_t(rnd());
  for (size_t i = 6000; i < longrep.size(); ++i) longrep[i] = longrep[i - 6000];
  v.push_back({"long_repeat", longrep});

  const Bytes text = fixture("source.txt");
  const Bytes code = fixture("machine_code.bin");
  v.push_back({"source_text", text});
  v.push_back({"machine_code", code});
  // Sizes around the boundaries where the LZFSE encoder changes form.
  for (const size_t n : {15, 16, 17, 4095, 4096, 4097}) {
    v.push_back({"source_text_" + std::to_string(n), Bytes(text.begin(), text.begin() + n)});
  }
  // Text then machine code in one chunk (block splitting), and the longest accepted input.
  Bytes both(text.begin(), text.begin() + 30000);
  both.insert(both.end(), code.begin(), code.begin() + 35536);
  v.push_back({"text_then_code", both});
  Bytes large = text;
  large.insert(large.end(), code.begin(), code.end());
  large.insert(large.end(), words.begin(), words.end());
  v.push_back({"large_183k", Bytes(large.begin(), large.begin() + 183000)});
  return v;
}

// One scratch area per encoder, reused across inputs and levels with stale contents (as the codec
// dispatcher reuses it), and an output buffer full of junk.
struct Runner {
  std::vector<uint64_t> scratch;
  Bytes out;
  template <typename F>
  Bytes run(uint64_t need, uint64_t bound, F&& encode) {
    if (scratch.size() * 8 < need) scratch.assign((need + 7) / 8, 0xA5A5A5A5A5A5A5A5ull);
    out.assign(bound + 64, 0x5A);
    const uint64_t n = encode(out.data(), bound, scratch.data(), scratch.size() * 8);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

Bytes encode_lzvn(Runner& r, const Bytes& in, int level) {
  vemralzvn_params p;
  vemralzvn_params_for_level(level, &p);
  return r.run(vemralzvn_scratch_size(&p), vemralzvn_encode_bound(in.size()),
               [&](uint8_t* dst, uint64_t cap, void* s, uint64_t sc) {
                 return vemralzvn_encode_buffer_advanced(dst, cap, in.data(), in.size(), s, sc, &p);
               });
}

Bytes encode_lzfse(Runner& r, const Bytes& in, int level) {
  vemralzfse_params p;
  vemralzfse_params_for_level(level, &p);
  return r.run(vemralzfse_scratch_size(&p), vemralzfse_encode_bound(in.size(), &p),
               [&](uint8_t* dst, uint64_t cap, void* s, uint64_t sc) {
                 return vemralzfse_encode_buffer_advanced(dst, cap, in.data(), in.size(), s, sc,
                                                          &p);
               });
}

Bytes encode_lzbitmap(Runner& r, const Bytes& in, int level) {
  vemralzbitmap_params p;
  vemralzbitmap_params_for_level(level, &p);
  return r.run(vemralzbitmap_scratch_size(&p), vemralzbitmap_encode_bound(in.size()),
               [&](uint8_t* dst, uint64_t cap, void* s, uint64_t sc) {
                 return vemralzbitmap_encode_buffer_advanced(dst, cap, in.data(), in.size(), s, sc,
                                                             &p);
               });
}

using Key = std::tuple<std::string, int, std::string>;

std::map<Key, std::pair<uint64_t, uint64_t>> table() {
  std::map<Key, std::pair<uint64_t, uint64_t>> t;
  for (const Entry& e : kTable) t[{e.encoder, e.level, e.input}] = {e.size, e.digest};
  return t;
}

std::string line(const std::string& enc, int level, const std::string& input, const Bytes& b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"%s\", %d, \"%s\", %llu, 0x%016llxull},", enc.c_str(), level,
                input.c_str(), static_cast<unsigned long long>(b.size()),
                static_cast<unsigned long long>(fnv1a(b)));
  return buf;
}

// Compares one digest with the table; on a mismatch the message holds the line the table would
// need, which tells which input and level changed.
void check(const std::map<Key, std::pair<uint64_t, uint64_t>>& t, const std::string& enc, int level,
           const std::string& input, const Bytes& b) {
  const auto it = t.find({enc, level, input});
  const bool same = it != t.end() && it->second.first == b.size() && it->second.second == fnv1a(b);
  EXPECT_TRUE(same) << (it == t.end() ? "not in the table: " : "changed: ")
                    << line(enc, level, input, b);
}

std::vector<Input>& shared_inputs() {
  static std::vector<Input> v = inputs();
  return v;
}

TEST(EncoderDigest, InputsAreTheRecordedOnes) {
  // Which path this run checks; the test command runs the table on each.
  RecordProperty("vector_isa", vemra::vector_isa_name(vemra::vector_isa()));
  std::printf("encoders use %s\n", vemra::vector_isa_name(vemra::vector_isa()));
  const auto t = table();
  for (const Input& in : shared_inputs()) check(t, "input", 0, in.name, in.bytes);
}

template <typename F>
void every_level(const char* enc, int lo, int hi, F&& encode) {
  const auto t = table();
  Runner r;
  for (int level = lo; level <= hi; ++level) {
    for (const Input& in : shared_inputs())
      check(t, enc, level, in.name, encode(r, in.bytes, level));
  }
}

TEST(EncoderDigest, LzvnEveryLevel) { every_level("lzvn", -5, 10, encode_lzvn); }
TEST(EncoderDigest, LzfseEveryLevel) { every_level("lzfse", -5, 11, encode_lzfse); }
TEST(EncoderDigest, LzbitmapEveryLevel) { every_level("lzbitmap", -5, 12, encode_lzbitmap); }

TEST(EncoderDigest, TableHasNoStaleEntries) {
  // Every entry must be one the tests above compute, so that none is silently ignored.
  std::map<std::string, std::pair<int, int>> levels = {
      {"input", {0, 0}}, {"lzvn", {-5, 10}}, {"lzfse", {-5, 11}}, {"lzbitmap", {-5, 12}}};
  std::map<std::string, int> names;
  for (const Input& in : shared_inputs()) names[in.name] = 1;
  size_t expected = 0;
  for (const auto& [enc, range] : levels) {
    expected += size_t(range.second - range.first + 1) * names.size();
  }
  for (const Entry& e : kTable) {
    const auto it = levels.find(e.encoder);
    ASSERT_NE(it, levels.end()) << e.encoder;
    EXPECT_TRUE(e.level >= it->second.first && e.level <= it->second.second) << e.level;
    EXPECT_TRUE(names.count(e.input)) << e.input;
  }
  EXPECT_EQ(table().size(), expected);
  EXPECT_EQ(std::size(kTable), expected);
}

}  // namespace
