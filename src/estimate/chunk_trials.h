// The chunk trials of the streaming estimate: every sampled chunk is encoded once with every
// algorithm any requested level may use, piece by piece exactly as the engine would store that
// part of the file, and each algorithm's stored size and encode time are kept.
//
// For the streaming estimate: call encode_sample_chunks inside the estimate pool
// (run_in_estimate_pool); the results come back in job order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brimfold/src/codec.h"
#include "brimfold/src/records.h"
#include "estimate/sampler.h"

namespace vortle::estimate {

struct ChunkTrial {
  // Per algorithm: the bytes the chunk would occupy; absent when unusable (inline form only).
  std::vector<std::optional<std::uint64_t>> sizes;
  std::vector<double> seconds;  // wall-clock seconds of each algorithm's encoding
};

struct ChunkResult {
  std::vector<std::optional<std::uint64_t>> sizes;
  std::optional<std::vector<std::uint8_t>> data;  // absent when the read failed
  std::uint64_t chunk = 0;
  std::vector<double> seconds;
};

// `file_size` is the logical size of the chunk's file (it picks the inline or chunked rule).
ChunkTrial encode_chunk_all_algorithms(std::span<const std::uint8_t> chunk, std::uint64_t file_size,
                                       const std::vector<brimfold::Algorithm>& algorithms,
                                       brimfold::CodecScratch& scratch);

// One result per job, in job order; runs on the pool of the calling thread.
std::vector<ChunkResult> encode_sample_chunks(const std::vector<ChunkJob>& jobs,
                                              const std::vector<brimfold::Algorithm>& algorithms);

// The size one piece occupies in the resource-fork form (marker byte plus raw bytes when it did
// not shrink or under Stored), encoding it and building the stored copy as the engine would.
std::uint64_t chunked_piece_size(std::span<const std::uint8_t> piece, brimfold::Algorithm algorithm,
                                 brimfold::CodecScratch& scratch);
// The size of a whole inline-sized file's data under the inline rule, or nothing when it does
// not fit.
std::optional<std::uint64_t> inline_piece_size(std::span<const std::uint8_t> piece,
                                               brimfold::Algorithm algorithm,
                                               brimfold::CodecScratch& scratch);

}  // namespace vortle::estimate
