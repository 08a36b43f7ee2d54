/*
 * Turns a file's contents into its compressed form: a small file becomes one inline attribute, a
 * larger one a fork of separately encoded chunks behind a table. For a larger file,
 * build_compressed_form encodes a sample of chunks with each candidate algorithm and returns a
 * plan holding the cheapest algorithm and its finished samples. write_resource_fork_form then
 * takes that plan, encodes the remaining chunks batch by batch and writes the fork. Both calls
 * need the same file, because the plan's ranges come from its size. Giving up and cancellation
 * travel as ordinary results, apart from I/O errors.
 */
#include "brimfold/src/form.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "brimfold/src/codec.h"
#include "brimfold/src/read_buffers.h"
#include "qos/qos.h"

namespace vortle::brimfold {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kChunk = format::kChunkSize;
// Chunks handled per round in write_chunks, which bounds the source and newly encoded data held at
// one time.
constexpr std::uint64_t kBatch = 512;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFULL;

// 0xFF stands in when the format has no raw marker for the tag.
std::uint8_t marker_of(Algorithm a) {
  return format::raw_chunk_marker(a.tag_byte()).value_or(0xFF);
}

bool is_zlib(Algorithm a) { return a.tag == AlgorithmTag::Zlib; }

// A positioned read that must fill the buffer; interrupted reads are retried.
IoResult<void> read_exact(const SourceFile& file, std::uint8_t* buf, std::uint64_t n,
                          std::uint64_t offset) {
  // Short reads are continued from where they stopped. A read of zero bytes before n is reached
  // means the file ended early, for instance because it shrank after its size was taken, and is an
  // error.
  std::uint64_t done = 0;
  while (done < n) {
    auto r = file.file.pread(buf + done, static_cast<std::size_t>(n - done), offset + done);
    if (!r) {
      if (r.error() == EINTR) continue;
      return std::unexpected(IoError::from_errno(r.error()));
    }
    if (*r == 0) {
      return std::unexpected(
          IoError::message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += *r;
  }
  return {};
}

IoResult<void> write_all(platform::File& f, const std::uint8_t* buf, std::uint64_t n,
                         std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < n) {
    auto r = f.pwrite(buf + done, static_cast<std::size_t>(n - done), offset + done);
    if (!r) {
      if (r.error() == EINTR) continue;
      return std::unexpected(IoError::from_errno(r.error()));
    }
    // A write that makes no progress would otherwise repeat forever.
    if (*r == 0) return std::unexpected(IoError::from_errno(EIO));
    done += *r;
  }
  return {};
}

// Sticks at the maximum, so that an overflowing total cannot wrap round to a small one and pass a
// budget check.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The stored forms of one contiguous run of the list, or stops when the file is cancelled.
void encode_chunk_range(std::span<const std::uint8_t> buffer, std::span<const ChunkRange> ranges,
                        std::size_t begin, std::size_t end, Algorithm algorithm,
                        ProgressTracker& tracker, bool count_progress, std::atomic<bool>& stop,
                        std::vector<Bytes>& out) {
  // Calls may run at the same time without a lock: `out` is sized beforehand and a call writes
  // only the slots of its own range. `stop` is the one thing they share for writing besides the
  // tracker, and it makes the whole result void.
  for (std::size_t i = begin; i < end; ++i) {
    if (tracker.cancelled()) {
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    const ChunkRange r = ranges[i];
    Bytes stored = stored_chunk(buffer.subspan(r.start, r.length()), algorithm);
    // Progress counts source bytes, not the size of the stored form.
    if (count_progress) tracker.add(r.length());
    if (stop.load(std::memory_order_relaxed)) return;
    out[i] = std::move(stored);
  }
}

// Encodes the whole file with each candidate and keeps the shortest payload; on a tie the earlier
// candidate stays, as the comparison is strict.
IoResult<BuiltForm> build_inline(const SourceFile& file, const EngineOptions& options,
                                 std::uint64_t budget) {
  const std::uint64_t size = file.size();
  Bytes data(static_cast<std::size_t>(size));
  if (auto r = read_exact(file, data.data(), size, 0); !r) return std::unexpected(r.error());
  if (options.candidates.empty()) return NotWorthwhile{size};

  std::optional<Algorithm> best;
  Bytes best_payload;
  std::uint64_t best_len = 0;
  for (const Algorithm a : options.candidates) {
    if (a.tag == AlgorithmTag::Stored) {
      // Stored competes with the file's own size as its length. Its payload stays empty because
      // the attribute is built from `data` directly.
      if (size > format::kInlineStoredMaxFileSize) continue;
      if (!best || size < best_len) {
        best = a;
        best_len = size;
        best_payload.clear();
      }
      continue;
    }
    // The thread's scratch: a fresh one per candidate would allocate and clear its tables for
    // every small file.
    ThreadScratch scratch;
    auto enc = encode_chunk(data, a, scratch.get());
    // A candidate that fails, or whose output does not fit the inline limit, drops out without
    // ending the search.
    if (!enc || enc->size() > format::kInlineMaxPayload) continue;
    if (!best || enc->size() < best_len) {
      best = a;
      best_len = enc->size();
      best_payload = std::move(*enc);
    }
  }
  if (!best) return NotWorthwhile{size};
  const bool stored = best->tag == AlgorithmTag::Stored;
  // The budget covers the header too, and one more byte for a stored body: a best length of 100
  // needs 100 plus the header, or 101 plus the header when stored.
  const std::uint64_t need = best_len + format::kHeaderSize + (stored ? 1 : 0);
  if (budget < need) return NotWorthwhile{size};
  if (stored) return InlineForm{format::build_stored_inline_attr(data), *best};
  auto attr = format::build_inline_attr(best->tag_byte(), size, best_payload);
  if (!attr) return NotWorthwhile{size};
  return InlineForm{std::move(*attr), *best};
}

// Plans a chunked file from its probes alone; nothing is written. The caller's byte budget is
// applied later, in write_chunks, while the test here uses options.ratio.
IoResult<BuiltForm> build_chunked(const SourceFile& file, const EngineOptions& options,
                                  ProgressTracker& tracker) {
  const std::uint64_t size = file.size();
  if (options.candidates.empty()) {
    if (tracker.cancelled()) return Cancelled{};
    return NotWorthwhile{size};
  }
  ChunkedPlan plan;
  plan.chunks = chunk_ranges(size);
  plan.chunk_count = plan.chunks.size();
  plan.probe_indices = probe_indices_for(plan.chunk_count, options.probe_span);

  // Probe chunks back to back in the buffer; their ranges there.
  std::vector<ChunkRange> local;
  // Probing full chunks 0 and 5 gives the local ranges [0, kChunk) and [kChunk, 2 * kChunk): the
  // gap in the file is closed up in the buffer.
  local.reserve(plan.probe_indices.size());
  for (const std::uint64_t i : plan.probe_indices) {
    const std::uint64_t len = plan.chunks[i].length();
    local.push_back({plan.probe_bytes, plan.probe_bytes + len});
    plan.probe_bytes += len;
  }

  auto lease = lease_buffer(plan.probe_bytes, tracker);
  if (!lease) return Cancelled{};
  // Consecutive indices form one run, read with one positioned read.
  for (std::size_t j = 0; j < plan.probe_indices.size();) {
    // Indices 0, 1, 2, 7 take two reads, one for chunks 0 to 2 and one for chunk 7. This works
    // because neighbours in the file are also neighbours in the buffer.
    std::size_t k = j + 1;
    while (k < plan.probe_indices.size() &&
           plan.probe_indices[k] == plan.probe_indices[k - 1] + 1) {
      ++k;
    }
    const ChunkRange first = plan.chunks[plan.probe_indices[j]];
    const ChunkRange last = plan.chunks[plan.probe_indices[k - 1]];
    if (auto r =
            read_exact(file, lease->data() + local[j].start, last.end - first.start, first.start);
        !r) {
      return std::unexpected(r.error());
    }
    j = k;
  }

  std::optional<std::uint64_t> best_cost;
  for (const Algorithm a : options.candidates) {
    // Progress is off here, since the same probes are encoded once per candidate; their bytes are
    // added once, after the plan is accepted.
    auto results = encode_chunks_parallel(lease->bytes(), local, a, tracker, false);
    if (!results) return Cancelled{};
    // The table is sized for all chunks of the file, although the chunk data counted so far is
    // only that of the probes.
    std::uint64_t cost = format::kHeaderSize + format::table_overhead(is_zlib(a), plan.chunk_count);
    for (const Bytes& b : *results) cost = add_sat(cost, b.size());
    if (!best_cost || cost < *best_cost) {
      best_cost = cost;
      plan.algorithm = a;
      plan.probe_results = std::move(*results);
    }
  }
  lease->release();

  plan.cost = *best_cost;
  if (plan.cost > scaled_budget(options.ratio, plan.probe_bytes)) return NotWorthwhile{size};
  tracker.add(plan.probe_bytes);
  return plan;
}

using WriteStep = std::variant<std::monostate, NotWorthwhile, Cancelled>;

// A fork that cannot be addressed with the 32-bit chunk tables.
std::unexpected<IoError> too_large() {
  return std::unexpected(IoError::payload(ResourceForkTooLarge{}));
}

// Fills the fork in chunk order, consuming the plan's probe results. `total` starts at plan.cost,
// which already holds the header, table and probe sizes, so only newly encoded chunks are added to
// it.
IoResult<WriteStep> write_chunks(ChunkedPlan& plan, const SourceFile& file, std::uint64_t budget,
                                 ProgressTracker& tracker, ForkSink& sink) {
  platform::File& fork = *sink.descriptor;
  const std::uint64_t size = file.size();
  std::uint64_t total = plan.cost;
  std::size_t probe_cursor = 0;

  for (std::uint64_t first = 0; first < plan.chunk_count; first += kBatch) {
    const std::uint64_t last = std::min(plan.chunk_count, first + kBatch);  // exclusive
    const std::uint64_t base = plan.chunks[first].start;
    std::vector<std::optional<Bytes>> slots(last - first);
    std::vector<ChunkRange> listed;
    std::vector<std::size_t> listed_slot;
    for (std::uint64_t i = first; i < last; ++i) {
      // One cursor is enough because the probe indices ascend, as the chunk numbers do here.
      if (probe_cursor < plan.probe_indices.size() && plan.probe_indices[probe_cursor] == i) {
        slots[i - first] = std::move(plan.probe_results[probe_cursor]);
        ++probe_cursor;
        continue;
      }
      // Ranges are relative to the batch: in the batch starting at chunk 512, chunk 514 starts at
      // 2 * kChunk. A single read covers everything up to the last listed chunk, so probed chunks
      // in between are read again but not encoded again.
      listed.push_back({plan.chunks[i].start - base, plan.chunks[i].end - base});
      listed_slot.push_back(i - first);
    }

    if (!listed.empty()) {
      auto lease = lease_buffer(listed.back().end, tracker);
      if (!lease) return Cancelled{};
      if (auto r = read_exact(file, lease->data(), listed.back().end, base); !r) {
        return std::unexpected(r.error());
      }
      auto results = encode_chunks_parallel(lease->bytes(), listed, plan.algorithm, tracker, true);
      lease->release();
      if (!results) return Cancelled{};
      for (const Bytes& b : *results) total = add_sat(total, b.size());
      // Tested before the batch is written, so a file that has gone over its budget stops early.
      if (total > budget) return NotWorthwhile{size};
      for (std::size_t j = 0; j < results->size(); ++j) {
        slots[listed_slot[j]] = std::move((*results)[j]);
      }
    }

    for (auto& slot : slots) {
      if (!slot) {
        std::fputs("every chunk is probed or encoded\n", stderr);
        std::abort();
      }
      const std::uint64_t at = sink.position;
      sink.position += slot->size();
      // Tested before the write and before the length is narrowed. A position of exactly
      // 0xFFFFFFFF still passes, and any chunk length that gets through fits in 32 bits.
      if (sink.position > kMax32) return too_large();
      sink.chunk_lengths.push_back(static_cast<std::uint32_t>(slot->size()));
      if (auto r = write_all(fork, slot->data(), slot->size(), at); !r) {
        return std::unexpected(r.error());
      }
      // Swapping with an empty vector frees the chunk's memory at once; clear() would keep the
      // capacity.
      Bytes().swap(*slot);
    }
  }
  // Needed when every chunk was a probe: no batch then had anything to encode, and the test inside
  // the loop never ran.
  if (total > budget) return NotWorthwhile{size};

  // The table comes last because it needs all the chunk lengths; its room at the front was left
  // free by the starting position.
  auto table = format::build_fork_table(sink.zlib, sink.chunk_lengths);
  if (!table) return too_large();
  if (auto r = write_all(fork, table->data(), table->size(), 0); !r)
    return std::unexpected(r.error());
  std::uint64_t length = sink.position;
  if (sink.zlib) {
    const auto map = format::zlib_resource_map();
    if (auto r = write_all(fork, map.data(), map.size(), sink.position); !r) {
      return std::unexpected(r.error());
    }
    length += map.size();
  }
  // Cuts off what remains of the worst-case length set before writing.
  if (auto r = fork.ftruncate(length); !r) return std::unexpected(IoError::from_errno(r.error()));
  return std::monostate{};
}

}  // namespace

// Converting a double outside the target's range is undefined, so both ends are caught first: 2^64
// and above, infinity included, gives the maximum. The fraction is dropped: 0.5 of 1000001 bytes
// is 500000.
std::uint64_t scaled_budget(double ratio, std::uint64_t bytes) {
  const double v = ratio * static_cast<double>(bytes);
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The last range is cut at the file's end: a size of 2 * kChunk + 1 gives three ranges, the last
// of one byte. An empty file gives none.
std::vector<ChunkRange> chunk_ranges(std::uint64_t size) {
  std::vector<ChunkRange> out;
  out.reserve(static_cast<std::size_t>(format::chunk_count(size)));
  for (std::uint64_t s = 0; s < size; s += kChunk) out.push_back({s, std::min(size, s + kChunk)});
  return out;
}

// Rounds the span up to whole chunks, at least one, and spreads them evenly from chunk 0. With 10
// chunks and 4 probes the indices are 0, 2, 5, 7. They strictly ascend because there are fewer
// probes than chunks, and both the run reading and the cursor in write_chunks rely on that order.
std::vector<std::uint64_t> probe_indices_for(std::uint64_t chunk_count, std::uint64_t probe_span) {
  std::uint64_t k = probe_span / kChunk + (probe_span % kChunk != 0 ? 1 : 0);
  if (k < 1) k = 1;
  std::vector<std::uint64_t> out;
  if (k >= chunk_count) {
    for (std::uint64_t i = 0; i < chunk_count; ++i) out.push_back(i);
    return out;
  }
  out.reserve(static_cast<std::size_t>(k));
  // j * count / k without overflow: count is below 2^48 for any file the engine takes.
  for (std::uint64_t j = 0; j < k; ++j) {
    out.push_back(
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(j) * chunk_count) / k));
  }
  return out;
}

// Falls back to the raw bytes behind a marker when the algorithm is Stored or the encoder gives
// nothing, so a chunk always has a stored form, there one byte longer than its source.
std::vector<std::uint8_t> stored_chunk(std::span<const std::uint8_t> chunk, Algorithm algorithm) {
  if (algorithm.tag != AlgorithmTag::Stored) {
    if (auto enc = encode_chunk_on_thread(chunk, algorithm)) return std::move(*enc);
  }
  Bytes raw;
  raw.reserve(chunk.size() + 1);
  raw.push_back(marker_of(algorithm));
  raw.insert(raw.end(), chunk.begin(), chunk.end());
  return raw;
}

// Returns the stored forms in the order of `ranges`, whatever order the pool works in. A
// cancellation noticed by one chunk discards them all; one that comes after the last chunk's check
// goes unnoticed here.
std::optional<std::vector<std::vector<std::uint8_t>>> encode_chunks_parallel(
    std::span<const std::uint8_t> buffer, std::span<const ChunkRange> ranges, Algorithm algorithm,
    ProgressTracker& tracker, bool count_progress) {
  std::vector<Bytes> out(ranges.size());
  std::atomic<bool> stop{false};
  if (!ranges.empty()) {
    qos::for_each_in_pool(ranges.size(), [&](std::size_t i) {
      encode_chunk_range(buffer, ranges, i, i + 1, algorithm, tracker, count_progress, stop, out);
    });
  }
  if (stop.load()) return std::nullopt;
  return out;
}

IoResult<BuiltForm> build_compressed_form(const SourceFile& file, const EngineOptions& options,
                                          std::uint64_t budget, ProgressTracker& tracker) {
  // A file of exactly the limit is still inline. That path neither polls for cancellation nor adds
  // progress.
  if (file.size() <= format::kInlineMaxFileSize) return build_inline(file, options, budget);
  return build_chunked(file, options, tracker);
}

IoResult<WrittenForm> write_resource_fork_form(BuiltForm form, const SourceFile& file,
                                               std::uint64_t budget, ProgressTracker& tracker,
                                               ForkSink& sink) {
  // These three results pass straight through, with the sink untouched and no fork opened.
  if (auto* f = std::get_if<InlineForm>(&form)) return std::move(*f);
  if (auto* n = std::get_if<NotWorthwhile>(&form)) return *n;
  if (std::holds_alternative<Cancelled>(form)) return Cancelled{};
  ChunkedPlan& plan = std::get<ChunkedPlan>(form);

  sink.zlib = is_zlib(plan.algorithm);
  sink.table_size = format::chunk_data_start(sink.zlib, plan.chunk_count);
  // Chunk data starts behind the space reserved for the table.
  sink.position = sink.table_size;
  sink.chunk_lengths.clear();
  sink.chunk_lengths.reserve(static_cast<std::size_t>(plan.chunk_count));

  auto opened = platform::open(sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return std::unexpected(IoError::from_errno(opened.error()));
  sink.descriptor = std::move(*opened);
  // The descriptor is closed on every way out.
  struct CloseFork {
    ForkSink& s;
    ~CloseFork() { s.descriptor.reset(); }
  } close_fork{sink};

  const std::uint64_t worst = format::worst_case_fork_length(sink.zlib, plan.chunk_count);
  if (auto r = sink.descriptor->ftruncate(worst); !r) {
    return std::unexpected(IoError::from_errno(r.error()));
  }

  auto step = write_chunks(plan, file, budget, tracker, sink);
  if (!step) {
    // Too large for the 32-bit chunk tables: the file stays as it is.
    if (step.error().payload_if<ResourceForkTooLarge>() != nullptr) {
      return NotWorthwhile{file.size()};
    }
    return std::unexpected(step.error());
  }
  // On this way out and on cancellation the fork at sink.path may be partly written; it is not
  // removed here.
  if (auto* n = std::get_if<NotWorthwhile>(&*step)) return *n;
  if (std::holds_alternative<Cancelled>(*step)) return Cancelled{};

  const std::uint64_t length = sink.position + (sink.zlib ? format::kZlibResourceMapSize : 0);
  // Closed by hand so that a failure reported only at close is returned; the guard would drop it,
  // and finds nothing left to close afterwards.
  auto close_status = sink.descriptor->close();
  sink.descriptor.reset();
  if (!close_status) return std::unexpected(IoError::from_errno(close_status.error()));

  auto header = format::build_fork_header(plan.algorithm.tag_byte(), file.size());
  return ForkForm{header.value_or(std::array<std::uint8_t, format::kHeaderSize>{}), plan.algorithm,
                  length};
}

}  // namespace vortle::brimfold
