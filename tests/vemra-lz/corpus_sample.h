#pragma once
// Deterministic sample of 64 KiB chunks (and a few short tails) of the shared corpus, and the
// adversarial inputs, for the encoder tests.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corpus_sample {

inline const char* kCorpusRoot = "/var/tmp/vortle-corpus/files";

// Up to `count` chunks with the files they come from, spread over the sorted file list; empty
// when the corpus is absent.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> named_chunks(
    size_t count, size_t chunk = 65536) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  std::error_code ec;
  if (!fs::is_directory(kCorpusRoot, ec)) return out;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(kCorpusRoot, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) > 0) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return out;
  const size_t step = std::max<size_t>(1, files.size() / count);
  for (size_t i = 0; i < files.size() && out.size() < count; i += step) {
    std::ifstream f(files[i], std::ios::binary);
    if (!f) continue;
    f.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(f.tellg());
    // Take a chunk from the middle of larger files, so headers do not dominate.
    const uint64_t start = size > chunk ? ((size / 2) / chunk) * chunk : 0;
    f.seekg(static_cast<std::streamoff>(start));
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(chunk, size - start)));
    f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() == static_cast<std::streamsize>(buf.size())) {
      out.emplace_back(files[i].string(), std::move(buf));
    }
  }
  return out;
}

// The same chunks without their names.
inline std::vector<std::vector<uint8_t>> chunks(size_t count, size_t chunk = 65536) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& [name, bytes] : named_chunks(count, chunk)) out.push_back(std::move(bytes));
  return out;
}

// Adversarial inputs: empty, one byte, zeros, random, periodic, text-like, long runs.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> adversarial() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> v;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  v.push_back({"empty", {}});
  v.push_back({"one", {0x41}});
  v.push_back({"eight", {1, 2, 3, 4, 5, 6, 7, 8}});
  v.push_back({"nine_same", std::vector<uint8_t>(9, 7)});
  v.push_back({"zeros_64k", std::vector<uint8_t>(65536, 0)});
  v.push_back({"zeros_5000", std::vector<uint8_t>(5000, 0)});
  std::vector<uint8_t> r(65536);
  for (auto& b : r) b = uint8_t(rnd());
  v.push_back({"random_64k", r});
  v.push_back({"random_300", std::vector<uint8_t>(r.begin(), r.begin() + 300)});
  std::vector<uint8_t> per(65536);
  for (size_t i = 0; i < per.size(); ++i) per[i] = uint8_t("abcdefg"[i % 7]);
  v.push_back({"period7", per});
  std::vector<uint8_t> per2(40000);
  for (size_t i = 0; i < per2.size(); ++i) per2[i] = uint8_t((i % 1000) * 37 % 251);
  v.push_back({"period1000", per2});
  // Random with a few long copies and a zero tail.
  std::vector<uint8_t> mix(65536);
  for (auto& b : mix) b = uint8_t(rnd() % 4);
  for (size_t i = 30000; i < 40000; ++i) mix[i] = mix[i - 20000];
  for (size_t i = 60000; i < mix.size(); ++i) mix[i] = 0;
  v.push_back({"mixed", mix});
  // Words with few symbols: many short repeats at varied distances.
  std::vector<uint8_t> words;
  const char* dict[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog. "};
  while (words.size() < 65536) {
    const char* w = dict[rnd() % 8];
    while (*w && words.size() < 65536) words.push_back(uint8_t(*w++));
  }
  v.push_back({"words", words});
  // Literal runs beyond 315 between matches.
  std::vector<uint8_t> sparse(20000);
  for (auto& b : sparse) b = uint8_t(rnd());
  for (size_t i = 5000; i < 5100; ++i) sparse[i] = sparse[i - 3000];
  for (size_t i = 12000; i < 12020; ++i) sparse[i] = sparse[i - 7000];
  v.push_back({"sparse", sparse});
  return v;
}

}  // namespace corpus_sample
