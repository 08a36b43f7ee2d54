// Draws a seeded random sample of chunks from a complete file list and reads the chunks: every
// byte of every eligible file has the same chance, so files contribute in proportion to their
// size, and a chunk drawn several times counts several times. The estimate for paths and the
// estimate for a finished scan race their levels on it; the streaming scan estimate builds the
// same FinishedSample from its sampler (finish_sample).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "estimate/estimate_config.h"
#include "estimate/sampler.h"
#include "scan/scan_list.h"

namespace vortle::estimate {

struct LoadedChunk {
  std::optional<std::vector<std::uint8_t>> data;  // absent: not read or the read failed
  std::uint64_t file = 0;                         // index into items
  std::uint64_t offset = 0;
};

struct FinishedSample {
  EstimateConfig config;
  std::vector<SampleItem> items;
  std::vector<LoadedChunk> chunks;
  std::vector<std::uint64_t> points;  // chunk index per draw
  std::uint64_t eligible_bytes = 0;
};

// min(chunk length, file size - offset).
std::uint64_t loaded_chunk_length(const FinishedSample& sample, const LoadedChunk& chunk);

// The draws only (steps before any read), open for the tests.
FinishedSample draw_sample_points(const scan::ScanList& list, const EstimateConfig& config);

// Draws and reads; the interrupted error "estimate cancelled" when the flag is set after the
// draws or after the reads.
EstimateResult<FinishedSample> draw_sample(const scan::ScanList& list, const EstimateConfig& config,
                                           const std::atomic<bool>& cancel);

// Fills the data of each chunk it reads, in parallel on the process-wide pool; skips every chunk
// once the flag is set.
void read_sample_chunks(std::vector<LoadedChunk>& chunks, const std::vector<SampleItem>& items,
                        std::uint64_t chunk_length, const std::atomic<bool>& cancel);

}  // namespace vortle::estimate
