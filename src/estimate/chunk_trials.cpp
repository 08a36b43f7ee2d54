/*
 * Measures the stored size and encode time that each listed algorithm gives for sampled chunks.
 * encode_sample_chunks spreads the jobs over the calling thread's pool, reads each range and hands
 * it to encode_chunk_all_algorithms, which picks the inline or the piecewise rule and times the
 * matching size function. Sizes and seconds stay parallel to the algorithm list, even when a read
 * fails.
 */
#include "estimate/chunk_trials.h"

#include <chrono>

#include "estimate/est_core_pool.h"
#include "estimate/est_core_read.h"
#include "estimate/level_estimator.h"
#include "format/format.h"

namespace vortle::estimate {

namespace {

constexpr std::size_t kPiece = 65536;

double elapsed_seconds(std::chrono::steady_clock::time_point since) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count();
  // Whole seconds and the remainder are converted separately: 2'500'000'000 ns gives 2.0 + 0.5 =
  // 2.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The engine's stored form of a piece: the algorithm's marker byte, then the raw bytes. Built
// and dropped so that the trial's time includes the copy.
std::uint64_t build_stored_form(std::span<const std::uint8_t> piece, brimfold::Algorithm a) {
  // Built as the engine builds it: no zero fill before the copy.
  std::vector<std::uint8_t> stored;
  stored.reserve(piece.size() + 1);
  // The fallback 0xFF is one byte as well, so the size does not depend on whether the tag has a
  // marker.
  stored.push_back(brimfold::format::raw_chunk_marker(a.tag_byte()).value_or(0xFF));
  stored.insert(stored.end(), piece.begin(), piece.end());
  // The empty asm takes the pointer and clobbers memory, so the compiler must assume the buffer is
  // read and cannot drop the copy being timed.
  asm volatile("" : : "r"(stored.data()) : "memory");
  return stored.size();
}

}  // namespace

std::uint64_t chunked_piece_size(std::span<const std::uint8_t> piece, brimfold::Algorithm algorithm,
                                 brimfold::CodecScratch& scratch) {
  auto encoded = brimfold::encode_chunk(piece, algorithm, scratch);
  // No result and Stored both count as marker plus raw bytes: a 65536-byte piece occupies 65537.
  if (!encoded || algorithm.tag == brimfold::AlgorithmTag::Stored) {
    return build_stored_form(piece, algorithm);
  }
  return encoded->size();
}

std::optional<std::uint64_t> inline_piece_size(std::span<const std::uint8_t> piece,
                                               brimfold::Algorithm algorithm,
                                               brimfold::CodecScratch& scratch) {
  auto encoded = brimfold::encode_chunk(piece, algorithm, scratch);
  if (algorithm.tag == brimfold::AlgorithmTag::Stored) {
    // The marker needs a byte of its own, so a piece of exactly kInlineLimit bytes is refused.
    if (piece.size() > kInlineLimit - 1) return std::nullopt;
    return piece.size() + 1;
  }
  // There is no raw fallback here, unlike in chunked_piece_size: an empty result marks the
  // algorithm unusable for this chunk.
  if (!encoded || encoded->size() > kInlineLimit) return std::nullopt;
  return encoded->size();
}

ChunkTrial encode_chunk_all_algorithms(std::span<const std::uint8_t> chunk, std::uint64_t file_size,
                                       const std::vector<brimfold::Algorithm>& algorithms,
                                       brimfold::CodecScratch& scratch) {
  ChunkTrial trial;
  trial.sizes.reserve(algorithms.size());
  trial.seconds.reserve(algorithms.size());
  // The whole file's size decides, not the chunk's, so a short chunk of a large file still follows
  // the piecewise rule.
  const bool inline_form = file_size <= kInlineLimit;
  for (const auto& algorithm : algorithms) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> size;
    if (inline_form) {
      size = inline_piece_size(chunk, algorithm, scratch);
    } else {
      std::uint64_t total = 0;
      // The last piece may be short: 150000 bytes are encoded as 65536, 65536 and 18928.
      for (std::size_t at = 0; at < chunk.size(); at += kPiece) {
        total += chunked_piece_size(chunk.subspan(at, std::min(kPiece, chunk.size() - at)),
                                    algorithm, scratch);
      }
      size = total;
    }
    trial.seconds.push_back(elapsed_seconds(start));
    trial.sizes.push_back(size);
  }
  return trial;
}

std::vector<ChunkResult> encode_sample_chunks(const std::vector<ChunkJob>& jobs,
                                              const std::vector<brimfold::Algorithm>& algorithms) {
  // Sized up front so that each job writes only its own element, without a lock, and job order
  // survives the longest-first processing.
  std::vector<ChunkResult> results(jobs.size());
  const std::vector<std::size_t> order =
      longest_first(jobs.size(), [&](std::size_t i) { return jobs[i].length; });
  for_each_in_parts(order, [&](brimfold::CodecScratch& scratch, std::size_t i) {
    const ChunkJob& job = jobs[i];
    ChunkResult& result = results[i];
    result.chunk = job.chunk;
    auto bytes = read_file_range(job.path, job.offset, job.length);
    // A failed read still fills both lists to full length, so indexing by algorithm stays valid;
    // data stays absent.
    if (!bytes) {
      result.sizes.assign(algorithms.size(), std::nullopt);
      result.seconds.assign(algorithms.size(), 0.0);
      return;
    }
    ChunkTrial trial = encode_chunk_all_algorithms(*bytes, job.file_size, algorithms, scratch);
    result.sizes = std::move(trial.sizes);
    result.seconds = std::move(trial.seconds);
    // Moved only after the trial, which reads these bytes through a span.
    result.data = std::move(bytes);
  });
  return results;
}

}  // namespace vortle::estimate
