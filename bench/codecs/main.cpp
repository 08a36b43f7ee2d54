// Codec benchmark: every algorithm of the level presets (and the platform's LZ4) over the shared
// corpus, cut into 64 KiB chunks per file as the engine cuts them. For each algorithm: the total
// stored size as the resource fork would hold it (the encoding, or marker and raw bytes), its
// ratio to the input, and encode and decode speed on one thread and on the whole pool. Decoding
// goes through the emulated kernel's decoders and is checked against the input.
#include <malloc.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_util.h"
#include "brimfold/src/codec.h"
#include "brimfold/src/records.h"
#include "format/format.h"
#include "platform/decoders/decoders.h"
#include "qos/qos.h"

namespace {

using namespace vortle;
using brimfold::Algorithm;
using Bytes = std::vector<std::uint8_t>;
using bench::Clock;
using bench::seconds_since;

struct Options {
  std::vector<Algorithm> algos;
  bool single_only = false;
  bool digest = false;
  std::uint64_t max_bytes = UINT64_MAX;
  std::string corpus = "/var/tmp/vortle-corpus/files";
};

void usage() {
  std::fprintf(
      stderr,
      "usage: codecs [--algo ALGO]... [--single] [--digest] [--max-bytes N[K|M|G]] [--corpus DIR]\n"
      "  --algo ALGO      an algorithm in its text form, e.g. Zlib(9), VemraLzvn(-5);\n"
      "                   repeat for several (default: every preset algorithm and Lz4)\n"
      "  --single         single-thread measurements only\n"
      "  --digest         also a digest of each row's stored chunks, to compare builds\n"
      "  --max-bytes N    use at most N bytes of the corpus (a fixed sample of files)\n"
      "  --corpus DIR     corpus folder (default /var/tmp/vortle-corpus/files)\n");
}

std::vector<Algorithm> default_algorithms() {
  std::vector<Algorithm> out;
  for (std::uint8_t level = 0; level <= brimfold::kMaxLevel; ++level) {
    for (const Algorithm a : brimfold::preset_candidates(level)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end(), [](Algorithm a, Algorithm b) {
    return a.tag != b.tag ? a.tag < b.tag : a.param < b.param;
  });
  out.push_back(Algorithm::lz4());
  return out;
}

// The corpus: every file's bytes back to back, and the chunk ranges of each file.
struct Corpus {
  Bytes data;
  std::vector<std::span<const std::uint8_t>> chunks;
  std::size_t files = 0;
};

Corpus load_corpus(const Options& o) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(o.corpus)) {
    if (e.is_regular_file() && !e.is_symlink() && e.file_size() > 0) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  // A fixed sample, so that a capped run still sees every kind of file.
  std::mt19937 rng(20261215);
  std::shuffle(paths.begin(), paths.end(), rng);
  Corpus c;
  std::vector<std::pair<std::size_t, std::size_t>> files;  // offset, size
  for (const auto& p : paths) {
    if (c.data.size() >= o.max_bytes) break;
    std::ifstream in(p, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.empty()) continue;
    const std::uint64_t room = o.max_bytes - c.data.size();
    if (b.size() > room) b.resize(static_cast<std::size_t>(room));
    files.emplace_back(c.data.size(), b.size());
    c.data.insert(c.data.end(), b.begin(), b.end());
  }
  for (const auto& [off, size] : files) {
    for (std::size_t s = 0; s < size; s += brimfold::format::kChunkSize) {
      c.chunks.emplace_back(c.data.data() + off + s,
                            std::min<std::size_t>(brimfold::format::kChunkSize, size - s));
    }
  }
  c.files = files.size();
  return c;
}

platform::DecodeFn decoder_of(brimfold::format::Family f) {
  using brimfold::format::Family;
  switch (f) {
    case Family::Zlib:
      return platform::decode_zlib;
    case Family::Lzvn:
      return platform::decode_lzvn;
    case Family::Lzfse:
      return platform::decode_lzfse;
    case Family::Lzbitmap:
      return platform::decode_lzbitmap;
    case Family::Lz4:
      return platform::decode_lz4_framed;
    case Family::Stored:
      return nullptr;
  }
  return nullptr;
}

// The stored form of a chunk, as the fork holds it.
Bytes stored_form(std::span<const std::uint8_t> chunk, Algorithm a, brimfold::CodecScratch& s,
                  std::uint8_t marker) {
  if (a.tag != brimfold::AlgorithmTag::Stored) {
    if (auto enc = brimfold::encode_chunk(chunk, a, s)) return std::move(*enc);
  }
  Bytes raw(chunk.size() + 1);
  raw[0] = marker;
  std::memcpy(raw.data() + 1, chunk.data(), chunk.size());
  return raw;
}

// Decodes one stored chunk into `out` (exactly the chunk's length); false when it does not.
bool decode_form(const Bytes& form, std::span<std::uint8_t> out, platform::DecodeFn fn,
                 std::uint8_t marker) {
  if (form.size() == out.size() + 1 && form[0] == marker) {
    std::memcpy(out.data(), form.data() + 1, out.size());
    return true;
  }
  if (fn == nullptr) return false;
  const auto n = fn(form, out);
  return n && *n == out.size();
}

struct Row {
  Algorithm algo;
  std::uint64_t stored = 0;
  double enc1 = 0, dec1 = 0, encn = 0, decn = 0;
  std::size_t failures = 0;
  std::uint64_t digest = 0;
};

// FNV-1a over every stored chunk in corpus order, each preceded by its length: any changed byte
// of any chunk changes it, whatever the thread that encoded the chunk.
std::uint64_t digest_of(const std::vector<Bytes>& forms) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (const Bytes& f : forms) {
    for (int k = 0; k < 8; ++k) mix(static_cast<std::uint8_t>(f.size() >> (8 * k)));
    for (const std::uint8_t b : f) mix(b);
  }
  return h;
}

Row measure(const Corpus& c, Algorithm a, bool single_only) {
  Row row{a};
  const std::uint8_t marker = *brimfold::format::raw_chunk_marker(a.tag_byte());
  const auto fn = decoder_of(*brimfold::format::family_of_tag(a.tag_byte()));
  const double mb = static_cast<double>(c.data.size()) / 1e6;
  std::vector<Bytes> forms(c.chunks.size());

  {
    brimfold::CodecScratch scratch;
    // One untimed pass first: it grows the scratch and maps the heap that the stored forms need,
    // so the timed pass measures encoding rather than page faults.
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      forms[i] = stored_form(c.chunks[i], a, scratch, marker);
    }
    const auto t = Clock::now();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      forms[i] = stored_form(c.chunks[i], a, scratch, marker);
    }
    row.enc1 = mb / seconds_since(t);
  }
  for (const Bytes& f : forms) row.stored += f.size();
  row.digest = digest_of(forms);
  {
    Bytes out(brimfold::format::kChunkSize);
    double spent = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::span<std::uint8_t> dst(out.data(), c.chunks[i].size());
      const auto t = Clock::now();
      const bool ok = decode_form(forms[i], dst, fn, marker);
      spent += seconds_since(t);
      if (!ok || !std::equal(dst.begin(), dst.end(), c.chunks[i].begin())) ++row.failures;
    }
    row.dec1 = mb / spent;
  }
  if (single_only) return row;

  // The whole pool, with each worker's own scratch, as the engine encodes.
  brimfold::release_thread_scratches();
  qos::run_in_pool([&] {
    tbb::parallel_for(std::size_t(0), std::min<std::size_t>(c.chunks.size(), 256),
                      [&](std::size_t i) { brimfold::encode_chunk_on_thread(c.chunks[i], a); });
  });
  {
    std::vector<Bytes> again(c.chunks.size());
    const auto t = Clock::now();
    qos::run_in_pool([&] {
      tbb::parallel_for(std::size_t(0), c.chunks.size(), [&](std::size_t i) {
        brimfold::ThreadScratch s;
        again[i] = stored_form(c.chunks[i], a, s.get(), marker);
      });
    });
    row.encn = mb / seconds_since(t);
  }
  {
    std::atomic<std::size_t> failures{0};
    const auto t = Clock::now();
    qos::run_in_pool([&] {
      tbb::parallel_for(std::size_t(0), c.chunks.size(), [&](std::size_t i) {
        thread_local Bytes out(brimfold::format::kChunkSize);
        const std::span<std::uint8_t> dst(out.data(), c.chunks[i].size());
        if (!decode_form(forms[i], dst, fn, marker)) ++failures;
      });
    });
    row.decn = mb / seconds_since(t);
    row.failures += failures.load();
  }
  brimfold::release_thread_scratches();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--algo") {
      const std::string text = value();
      const auto a = brimfold::parse_algorithm(text);
      if (!a) {
        std::fprintf(stderr, "codecs: unknown algorithm %s\n", text.c_str());
        return 2;
      }
      o.algos.push_back(*a);
    } else if (arg == "--single") {
      o.single_only = true;
    } else if (arg == "--digest") {
      o.digest = true;
    } else if (arg == "--max-bytes") {
      o.max_bytes = bench::size_option(argc, argv, i);
    } else if (arg == "--corpus") {
      o.corpus = value();
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (o.algos.empty()) o.algos = default_algorithms();
  if (!std::filesystem::is_directory(o.corpus)) {
    std::fprintf(stderr, "codecs: no corpus at %s (build it with ../shared/bench/corpus.sh)\n",
                 o.corpus.c_str());
    return 1;
  }
  // Keep freed heap pages mapped: otherwise glibc trims the heap after each row, and the next
  // algorithm pays page faults for its fresh output buffers, which skews the encode speeds.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 26);
  qos::ensure_global_pool();
  const Corpus c = load_corpus(o);
  std::printf("corpus: %zu files, %zu chunks, %zu bytes; pool: %zu threads\n\n", c.files,
              c.chunks.size(), c.data.size(), qos::pool_thread_count());
  std::printf("| algorithm | stored bytes | ratio | enc MB/s 1T | dec MB/s 1T");
  if (!o.single_only) {
    std::printf(" | enc MB/s %zuT | dec MB/s %zuT", qos::pool_thread_count(),
                qos::pool_thread_count());
  }
  std::printf("%s |\n|---|---:|---:|---:|---:", o.digest ? " | digest" : "");
  std::printf("%s%s|\n", o.single_only ? "" : "|---:|---:", o.digest ? "|---" : "");
  std::fflush(stdout);
  int status = 0;
  for (const Algorithm a : o.algos) {
    const Row r = measure(c, a, o.single_only);
    const double ratio = c.data.empty() ? 0.0 : double(r.stored) / double(c.data.size());
    std::printf("| %s | %llu | %.4f | %.1f | %.1f", brimfold::to_string(a).c_str(),
                static_cast<unsigned long long>(r.stored), ratio, r.enc1, r.dec1);
    if (!o.single_only) std::printf(" | %.1f | %.1f", r.encn, r.decn);
    if (o.digest) std::printf(" | %016llx", static_cast<unsigned long long>(r.digest));
    std::printf(" |");
    if (r.failures != 0) {
      std::printf(" %zu chunks FAILED to read back", r.failures);
      status = 1;
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return status;
}
