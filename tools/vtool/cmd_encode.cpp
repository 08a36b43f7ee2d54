// vtool encode ALGO IN OUTDIR: cuts IN into 64 KiB chunks as the engine does and writes the stored
// form of each (the encoding, or the raw-chunk marker and the bytes) as OUTDIR/000000, ...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "brimfold/src/form.h"
#include "brimfold/src/records.h"
#include "command.h"

namespace {

// Returns 2 for bad arguments or an unknown algorithm and 1 when reading or writing fails. Chunks
// already written stay in the folder after an error.
int run(const std::vector<std::string>& args) {
  using namespace vortle::brimfold;
  if (args.size() != 3) {
    std::fprintf(stderr,
                 "usage: vtool encode ALGO IN OUTDIR (ALGO e.g. Zlib(9), VemraLzfse(10))\n");
    return 2;
  }
  const auto algo = parse_algorithm(args[0]);
  if (!algo) {
    std::fprintf(stderr, "vtool encode: unknown algorithm %s\n", args[0].c_str());
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vtool encode: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::error_code ec;
  // A folder that already exists is no error, and files in it with the same chunk names are
  // overwritten.
  std::filesystem::create_directories(args[2], ec);
  if (ec) {
    std::fprintf(stderr, "vtool encode: cannot create %s: %s\n", args[2].c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> chunk(format::kChunkSize);
  std::uint64_t index = 0, input = 0, stored = 0, encoded = 0;
  for (;;) {
    // The last read usually comes up short and sets the stream's fail state, so the byte count
    // decides, not the state. An input of 150000 bytes gives chunks of 65536, 65536 and 18928.
    // After an exact multiple of the chunk size one more read returns 0, and an empty input writes
    // no chunk at all.
    in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    const auto form = stored_chunk(std::span(chunk.data(), n), *algo);
    // Both tests are needed, since an encoding could match a raw chunk in its length or in its
    // first byte alone.
    const bool raw = form.size() == n + 1 && form[0] == *format::raw_chunk_marker(algo->tag_byte());
    if (!raw) ++encoded;
    char name[32];
    // Zero padding makes the names sort in chunk order up to 999999.
    std::snprintf(name, sizeof name, "%06llu", static_cast<unsigned long long>(index));
    const auto path = std::filesystem::path(args[2]) / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(form.data()), std::streamsize(form.size()));
    if (!out) {
      std::fprintf(stderr, "vtool encode: cannot write %s\n", path.c_str());
      return 1;
    }
    ++index;
    input += n;
    // The marker counts as stored, so a full raw chunk adds 65537 bytes here against 65536 of
    // input.
    stored += form.size();
    if (n < chunk.size()) break;
  }
  // A read that fails ends the loop as the end of the file would.
  if (in.bad()) {
    std::fprintf(stderr, "vtool encode: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::printf("%s: %llu chunks (%llu encoded, %llu raw), %llu -> %llu bytes\n",
              to_string(*algo).c_str(), static_cast<unsigned long long>(index),
              static_cast<unsigned long long>(encoded),
              static_cast<unsigned long long>(index - encoded),
              static_cast<unsigned long long>(input), static_cast<unsigned long long>(stored));
  return 0;
}

vtool::Register r("encode", {"encode ALGO IN OUTDIR", run});

}  // namespace
