// Building a file's compressed form: the inline attribute of a small file, or, for a larger file,
// the algorithm chosen on a spread sample of probe chunks and the resource fork written in
// batches of 512 chunks encoded on the data-parallel pool, within the output budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brimfold/src/error.h"
#include "brimfold/src/records.h"
#include "format/format.h"
#include "platform/file.h"

namespace vortle::brimfold {

// A chunk's byte range [start, end) in its buffer or file.
struct ChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start; }
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// The complete "com.apple.decmpfs" attribute of a small file, and the algorithm that made it.
struct InlineForm {
  std::vector<std::uint8_t> attr;
  Algorithm algorithm;
};

// The outcome of probing a file larger than the inline limit.
struct ChunkedPlan {
  Algorithm algorithm;
  std::uint64_t chunk_count = 0;
  std::vector<ChunkRange> chunks;
  std::vector<std::uint64_t> probe_indices;  // strictly increasing, the first one 0
  // The stored form (encoding, or marker and raw bytes) of every probe chunk under `algorithm`.
  std::vector<std::vector<std::uint8_t>> probe_results;
  std::uint64_t probe_bytes = 0;
  // Estimated size of the whole form with its header; the running total starts here.
  std::uint64_t cost = 0;
};

using NotWorthwhile = EngineOutcome::NotWorthwhile;
using Cancelled = EngineOutcome::Cancelled;

using BuiltForm = std::variant<InlineForm, ChunkedPlan, NotWorthwhile, Cancelled>;

// Destination of a resource fork. The writer opens, sizes and fills it.
struct ForkSink {
  std::string path;  // the staged file's path + "/..namedfork/rsrc"
  std::optional<platform::File> descriptor;
  std::vector<std::uint32_t> chunk_lengths;
  std::uint64_t table_size = 0;  // where the chunk data starts
  bool zlib = false;
  std::uint64_t position = 0;  // where the next chunk goes

  explicit ForkSink(std::string p = {}) : path(std::move(p)) {}
};

// A written resource-fork form: its 16-byte header attribute, the algorithm, the fork's length.
struct ForkForm {
  std::array<std::uint8_t, format::kHeaderSize> header{};
  Algorithm algorithm;
  std::uint64_t fork_length = 0;
};

using WrittenForm = std::variant<InlineForm, ForkForm, NotWorthwhile, Cancelled>;

// Reads the file and settles its inline form, or probes it into a ChunkedPlan. `budget` counts
// the 16-byte header. Changes nothing on disk.
IoResult<BuiltForm> build_compressed_form(const SourceFile& file, const EngineOptions& options,
                                          std::uint64_t budget, ProgressTracker& tracker);

// An InlineForm comes back unchanged; a ChunkedPlan's remaining chunks are encoded and the whole
// fork written to `sink`. A fork too large for the 32-bit tables is NotWorthwhile. The fork's
// handle is closed before the call returns, on every path.
IoResult<WrittenForm> write_resource_fork_form(BuiltForm form, const SourceFile& file,
                                               std::uint64_t budget, ProgressTracker& tracker,
                                               ForkSink& sink);

// The probe chunks of a file of `chunk_count` chunks: every chunk when the probed span covers
// them all, else k chunks spread evenly (j * count / k), k = the chunks starting below
// `probe_span`, at least 1.
std::vector<std::uint64_t> probe_indices_for(std::uint64_t chunk_count, std::uint64_t probe_span);

// The 64 KiB chunks of a file of `size` bytes.
std::vector<ChunkRange> chunk_ranges(std::uint64_t size);

// Encodes the listed chunks of `buffer` in parallel on the pool and answers their stored forms
// in list order, or nothing when the file was cancelled. `count_progress` adds each chunk's
// length to the tracker as it is encoded.
std::optional<std::vector<std::vector<std::uint8_t>>> encode_chunks_parallel(
    std::span<const std::uint8_t> buffer, std::span<const ChunkRange> ranges, Algorithm algorithm,
    ProgressTracker& tracker, bool count_progress);

// The stored form of one chunk, as the fork holds it: the encoding, or the algorithm's raw-chunk
// marker and the bytes (always so for Stored). Uses the calling thread's scratch.
std::vector<std::uint8_t> stored_chunk(std::span<const std::uint8_t> chunk, Algorithm algorithm);

// `ratio` times `bytes`, clamped at 0 and saturated to 64 bits.
std::uint64_t scaled_budget(double ratio, std::uint64_t bytes);

}  // namespace vortle::brimfold
