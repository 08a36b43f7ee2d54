// The chunk codec dispatcher: the one place where the engine reaches an encoder. Encodes one
// buffer (a whole small file or one chunk of at most 65536 bytes) with one algorithm and hands
// the result back only when it is shorter than the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brimfold/src/records.h"

struct libdeflate_compressor;

namespace vortle::brimfold {

struct ZlibCompressorDeleter {
  void operator()(libdeflate_compressor* c) const;
};

// Reusable encoder memory of one thread. Every buffer only grows (new parts zero-filled) and is
// never shrunk while the scratch lives; a new scratch is empty.
struct CodecScratch {
  std::vector<std::uint8_t> platform;  // the compression library's scratch
  std::vector<std::uint64_t> lzfse;
  std::vector<std::uint64_t> lzvn;
  std::vector<std::uint64_t> lzbitmap;
  std::size_t lzbitmap_offset = 0;  // byte offset of its 64-byte-aligned area
  std::vector<std::uint64_t> lz4;
  std::vector<std::uint64_t> zlib_stream;  // where the stream is written before it is copied out
  std::uint8_t zlib_level = 0;             // level of the cached compressor
  std::unique_ptr<libdeflate_compressor, ZlibCompressorDeleter> zlib;
};

// Stored: always a copy of the input. Every other algorithm: nothing for an empty input, else the
// encoding only when the encoder succeeded and wrote fewer bytes than the input. Never an error.
// With the scratch warmed up for the algorithm, the output itself is the only allocation.
std::optional<std::vector<std::uint8_t>> encode_chunk(std::span<const std::uint8_t> input,
                                                      Algorithm algorithm, CodecScratch& scratch);

// Runs `fn` with the calling thread's own scratch (created empty on first use), borrowed
// exclusively for the length of the call.
class ThreadScratch {
 public:
  // The calling thread's scratch, locked for the lifetime of this object.
  ThreadScratch();
  ~ThreadScratch();
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  CodecScratch& get();

 public:
  struct Slot;

 private:
  Slot* slot_;
};

// Encodes with the calling thread's scratch.
std::optional<std::vector<std::uint8_t>> encode_chunk_on_thread(std::span<const std::uint8_t> input,
                                                                Algorithm algorithm);

// End-of-run release: replaces the scratch of every thread (the pool's workers and any other
// thread that encoded) by an empty one, freeing its buffers and its zlib compressor. A scratch in
// use is replaced as soon as its call returns.
void release_thread_scratches();

// Bytes held by all thread scratches (buffer capacities), for tests and diagnostics.
std::size_t thread_scratch_bytes();

}  // namespace vortle::brimfold
