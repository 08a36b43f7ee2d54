/*
 * Lays the sizes of all files within the size bounds end to end and picks seeded byte positions on
 * that line, so a larger file is hit more often. Each position is mapped back to its file and then
 * to a chunk; files and chunks are stored once, while every draw is kept as a chunk index. The
 * draws need no file contents. Reading is a separate parallel step that fills the drawn chunks in
 * place, so it has to come after them.
 */
#include "estimate/file_list_sampler.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "estimate/est_core_read.h"
#include "estimate/splitmix.h"
#include "qos/qos.h"

namespace vortle::estimate {

std::uint64_t loaded_chunk_length(const FinishedSample& sample, const LoadedChunk& chunk) {
  const std::uint64_t size = sample.items[chunk.file].size;
  const std::uint64_t length = sample_chunk_length(sample.config.chunk_size);
  // The inner min keeps the subtraction from wrapping: an offset past the end of the file gives
  // length 0.
  return std::min(length, size - std::min(size, chunk.offset));
}

FinishedSample draw_sample_points(const scan::ScanList& list, const EstimateConfig& config) {
  FinishedSample sample;
  sample.config = config;
  const std::uint64_t chunk_length = sample_chunk_length(config.chunk_size);

  std::vector<std::size_t> kept;    // list entry indices
  std::vector<std::uint64_t> ends;  // running sums of their sizes
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const std::uint64_t size = list.entries[i].size;
    if (!within_size_bounds(config.engine_options, size)) continue;
    total += size;
    kept.push_back(i);
    ends.push_back(total);
  }
  sample.eligible_bytes = total;
  // With a total of 0 the search below would find no file and index past the end of kept.
  if (total == 0) return sample;

  std::unordered_map<std::size_t, std::uint64_t> item_of;  // kept position -> item index
  std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> chunk_of;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t rng = config.seed;
  while (sample.points.size() < config.max_points && chunk_bytes < config.max_sample_bytes) {
    const std::uint64_t z = splitmix_next(rng);
    // The high half of the 128-bit product scales z to the range 0 to total - 1.
    const auto pos = static_cast<std::uint64_t>((static_cast<unsigned __int128>(z) * total) >> 64);
    // Finds the first running sum above pos, so an empty file is never drawn: sizes 100, 0 and 50
    // give sums 100, 100 and 150, and pos 100 lands in the third file.
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), pos) - ends.begin());
    const std::size_t entry = kept[k];
    const std::uint64_t size = list.entries[entry].size;
    const std::uint64_t first = ends[k] - size;

    auto [item, new_item] = item_of.try_emplace(k, sample.items.size());
    if (new_item) sample.items.push_back(SampleItem{scan::scan_entry_path(list, entry), size});

    // Offsets are multiples of chunk_length within the file: with length 100, byte 230 of a
    // 250-byte file gives offset 200, and the chunk has 50 bytes.
    const std::uint64_t offset =
        size > chunk_length ? (pos - first) / chunk_length * chunk_length : 0;
    auto [chunk, new_chunk] =
        chunk_of.try_emplace(ChunkKey{item->second, offset}, sample.chunks.size());
    if (new_chunk) {
      sample.chunks.push_back(LoadedChunk{std::nullopt, item->second, offset});
      // Only a new chunk counts toward the byte limit, and the last one may overshoot it. Repeated
      // draws add just a point, so max_points still ends the loop when no new chunk is left.
      chunk_bytes += std::min(chunk_length, size - offset);
    }
    sample.points.push_back(chunk->second);
  }
  return sample;
}

void read_sample_chunks(std::vector<LoadedChunk>& chunks, const std::vector<SampleItem>& items,
                        std::uint64_t chunk_length, const std::atomic<bool>& cancel) {
  qos::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& part) {
                        for (std::size_t i = part.begin(); i != part.end(); ++i) {
                          if (cancel.load(std::memory_order_relaxed)) continue;
                          LoadedChunk& chunk = chunks[i];
                          const SampleItem& item = items[chunk.file];
                          if (chunk.offset > item.size) continue;
                          const std::uint64_t length =
                              std::min(chunk_length, item.size - chunk.offset);
                          chunk.data = read_file_range(item.path, chunk.offset, length);
                        }
                      });
  });
}

EstimateResult<FinishedSample> draw_sample(const scan::ScanList& list, const EstimateConfig& config,
                                           const std::atomic<bool>& cancel) {
  FinishedSample sample = draw_sample_points(list, config);
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(estimate_cancelled());
  read_sample_chunks(sample.chunks, sample.items, sample_chunk_length(config.chunk_size), cancel);
  // A cancelled read leaves data absent just as a failed one does, so the flag must be checked
  // again before the sample is handed out.
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(estimate_cancelled());
  return sample;
}

}  // namespace vortle::estimate
