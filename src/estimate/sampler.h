// The sample a scan draws while it walks. The walker hands every eligible file to feed_sampler;
// a systematic grid of points with a random origin lies over the bytes of all eligible files
// laid end to end in arrival order; each point selects the 64 KiB chunk of its file that holds
// it; chunks wait in a queue in random order until the streaming estimate takes them in batches
// (next_chunk_batch). When the sample outgrows 4096 points or 32 MiB of chunks it is halved by
// dropping every other grid point. close_sampler ends the stream after the walk.
//
// For the streaming estimate and finish_sample: everything in `state` is touched only under
// `lock`; chunks go Pending -> Taken (next_chunk_batch) -> Encoded (the estimate's merge, which
// sets `sizes` and `data`), and any may become Released when a decimation drops its last point
// (release_chunk). `file_states` is filled by the estimate, one list entry per requested level.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brimfold/src/records.h"
#include "estimate/estimate_config.h"
#include "estimate/level_estimator.h"
#include "estimate/photo_sampler.h"
#include "scan/dir_walk.h"
#include "scan/scan_list.h"

namespace vortle::estimate {

struct SampleItem {
  std::string path;  // folder joined with name
  std::uint64_t size = 0;
  friend bool operator==(const SampleItem&, const SampleItem&) = default;
};

struct GridPoint {
  std::uint64_t position = 0;  // in the virtual concatenation of the eligible files
  std::uint64_t chunk = 0;
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

struct QueueEntry {
  std::uint64_t key = 0;
  std::uint64_t chunk = 0;
};

enum class ChunkStatus : std::uint8_t { Pending, Taken, Encoded, Released };

struct SampledChunk {
  ChunkStatus status = ChunkStatus::Pending;
  std::uint64_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t point_count = 0;
  // Encoded only: the trial size per union algorithm, and the bytes when the read succeeded.
  std::vector<std::optional<std::uint64_t>> sizes;
  std::optional<std::vector<std::uint8_t>> data;
};

struct ChunkJob {
  std::string path;
  std::uint64_t chunk = 0;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ChunkJob&, const ChunkJob&) = default;
};

struct ChunkKey {
  std::uint64_t file = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.file * 0x9E3779B97F4A7C15ULL ^ k.offset);
  }
};

struct SamplerState {
  std::vector<SampleItem> items;
  std::vector<SampledChunk> chunks;
  std::vector<GridPoint> points;
  std::vector<QueueEntry> queue;  // binary min-heap: key, then chunk index
  std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> chunk_index;
  // Per file index, one optional state per requested level.
  std::unordered_map<std::uint64_t, std::vector<std::optional<SampledFileState>>> file_states;
  std::uint64_t split_rng = 0;
  std::uint64_t chunk_bytes = 0;  // lengths of the chunks that still have points
  std::uint64_t key_rng = 0;
  bool closed = false;
};

// Grid word: bits 0-57 the origin, bits 58-63 the exponent k; stride = 4096 << k.
inline constexpr std::uint64_t kGridOriginMask = (1ULL << 58) - 1;
inline constexpr std::uint64_t kGridBaseStride = 4096;
// The stride stops doubling here (2^58), where the origin would no longer fit its bits.
inline constexpr unsigned kMaxGridExponent = 46;
inline constexpr std::size_t kMaxBatchJobs = 32;

constexpr std::uint64_t grid_origin(std::uint64_t word) { return word & kGridOriginMask; }
constexpr unsigned grid_exponent(std::uint64_t word) { return static_cast<unsigned>(word >> 58); }
constexpr std::uint64_t grid_stride(std::uint64_t word) {
  return kGridBaseStride << grid_exponent(word);
}
constexpr std::uint64_t make_grid_word(std::uint64_t origin, unsigned k) {
  return (origin & kGridOriginMask) | (static_cast<std::uint64_t>(k) << 58);
}
// The first grid position at or after `start`.
std::uint64_t first_grid_position(std::uint64_t word, std::uint64_t start);

class ScanSampler {
 public:
  // Copies the configuration with the open-file check off, sets up the photo sampler when the
  // configuration has image tools, draws the grid origin and seeds both generators.
  explicit ScanSampler(const EstimateConfig& config);
  ScanSampler(const ScanSampler&) = delete;
  ScanSampler& operator=(const ScanSampler&) = delete;

  EstimateConfig config;
  std::unique_ptr<PhotoSampler> photo_sampler;  // present exactly when config has image tools
  std::uint64_t chunk_size = 65536;
  std::atomic<std::uint64_t> eligible_bytes{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> grid{0};
  mutable std::mutex lock;
  SamplerState state;  // under `lock`
  std::condition_variable wakeup;
};

std::shared_ptr<ScanSampler> make_scan_sampler(const EstimateConfig& config);

// The walker's filter: size bounds, one link, not dataless, and no holes unless compressed.
bool is_estimate_eligible(const brimfold::EngineOptions& options, const scan::FileStat& file);

inline constexpr std::uint32_t kSfDataless = 0x40000000;

// The two shapes of the filter: one that refers to the caller's options, one that owns a copy.
scan::WalkFilter estimate_filter_ref(const brimfold::EngineOptions& options);
scan::WalkFilter estimate_filter_owned(brimfold::EngineOptions options);

// The walker's per-file hook (several walker threads at once).
void feed_sampler(ScanSampler& sampler, std::string_view folder, std::string_view name,
                  std::uint64_t size);
// The hook as the walker takes it; it holds a shared reference to the sampler.
scan::FileHook sampler_hook(std::shared_ptr<ScanSampler> sampler);

// Halves the sample; the caller holds `sampler.lock`.
void decimate_sample(ScanSampler& sampler, SamplerState& state);

// Drops a chunk's trial sizes and bytes and marks it Released.
void release_chunk(SampledChunk& chunk);

// Absent once the sampler is closed; otherwise at most 32 jobs in key order, possibly none
// (after waiting up to 100 ms on an empty queue).
std::optional<std::vector<ChunkJob>> next_chunk_batch(ScanSampler& sampler);

void close_sampler(ScanSampler& sampler);

}  // namespace vortle::estimate
