// Helpers of the LZFSE encoder tests: encoding at a level, decoding with the kernel decoder,
// deterministic inputs and corpus chunks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decoders.h"
#include "vemra-lz/lzfse/lzfse.h"

namespace lzfse_test {

using Bytes = std::vector<uint8_t>;

inline vemralzfse_params params(int level) {
  vemralzfse_params p;
  vemralzfse_params_for_level(level, &p);
  return p;
}

// Encodes with caller scratch; the output buffer holds `capacity` bytes (the bound by default).
inline Bytes encode(const Bytes& in, const vemralzfse_params& p, int64_t capacity = -1) {
  const uint64_t cap = capacity < 0 ? vemralzfse_encode_bound(in.size(), &p) : uint64_t(capacity);
  std::vector<uint64_t> scratch((vemralzfse_scratch_size(&p) + 7) / 8);
  Bytes out(cap + 1);
  const uint64_t n = vemralzfse_encode_buffer_advanced(out.data(), cap, in.data(), in.size(),
                                                       scratch.data(), scratch.size() * 8, &p);
  out.resize(n);
  return out;
}

inline Bytes encode_level(const Bytes& in, int level, int64_t capacity = -1) {
  return encode(in, params(level), capacity);
}

inline std::optional<Bytes> decode(const Bytes& enc, size_t expected) {
  Bytes out(expected + 64);
  const auto n = vortle::platform::decode_lzfse(enc, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// True once the kernel's LZFSE decoder reads at least the empty stream.
inline bool decoder_ready() {
  const Bytes end = {'b', 'v', 'x', '$'};
  Bytes out(16);
  const auto n = vortle::platform::decode_lzfse(end, out);
  return n && *n == 0;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Text-like input: words from a small vocabulary, so that it has matches of many lengths.
inline Bytes wordy(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",    "quick ",  "brown ", "fox ",   "jumps ",    "over ",
                                "lazy ",   "dog ",    "and ",   "then ",  "compress ", "block ",
                                "stream ", "symbol ", "state ", "table ", "\n",        "data "};
  std::mt19937 g(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[g() % (sizeof(words) / sizeof(words[0]))];
    for (const char* c = w; *c && b.size() < n; ++c) b.push_back(static_cast<uint8_t>(*c));
  }
  return b;
}

// Up to `count` chunks of at most 64 KiB from files spread over the corpus; empty without it.
inline std::vector<Bytes> corpus_chunks(size_t count) {
  namespace fs = std::filesystem;
  const fs::path root = "/var/tmp/vortle-corpus/files";
  std::vector<Bytes> chunks;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return chunks;
  std::vector<std::pair<fs::path, uint64_t>> files, big;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const uint64_t size = it->file_size(ec);
    if (ec || size == 0) continue;
    files.push_back({it->path(), size});
    if (size >= 65536) big.push_back({it->path(), size});
  }
  std::sort(files.begin(), files.end());
  std::sort(big.begin(), big.end());
  // Mostly full chunks of bigger files, where most of the corpus bytes are, some small files.
  for (size_t i = 0; i < count; ++i) {
    const auto& pool = (i % 4 != 3 && !big.empty()) ? big : files;
    if (pool.empty()) break;
    const auto& [path, size] = pool[(i * 7919) % pool.size()];
    std::ifstream f(path, std::ios::binary);
    const uint64_t off = size > 65536 ? (((size / 65536) * i / count) * 65536) : 0;
    f.seekg(static_cast<std::streamoff>(off));
    Bytes b(65536);
    f.read(reinterpret_cast<char*>(b.data()), 65536);
    b.resize(static_cast<size_t>(f.gcount()));
    if (!b.empty()) chunks.push_back(std::move(b));
  }
  return chunks;
}

}  // namespace lzfse_test
