/*
 * Draws a systematic byte sample from files that arrive on several threads, and hands the chosen
 * chunks out in random order. feed_sampler claims a range of one virtual byte stream through an
 * atomic counter and takes the lock only when a grid point falls in that range. Points refer to
 * chunks, chunks to items, and the queue to chunks, all by index, so entries are marked released
 * rather than erased. When the sample grows past its limits, decimate_sample thins points and grid
 * together, and next_chunk_batch skips whatever was released in the meantime.
 */
#include "estimate/sampler.h"

#include <algorithm>
#include <chrono>

#include "estimate/splitmix.h"
#include "platform/stat.h"

namespace vortle::estimate {

namespace {

// Min-heap order: smaller key first, then smaller chunk index.
bool queue_after(const QueueEntry& a, const QueueEntry& b) {
  // The comparison is reversed because the standard heap functions keep the largest element on
  // top. The tie on chunk index makes the order fully determined by the keys.
  return a.key != b.key ? a.key > b.key : a.chunk > b.chunk;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

// Rounds the distance from the origin up to whole strides. With origin 100, stride 4096 and start
// 5000, steps is (4900 + 4095) / 4096 = 2, so the result is 8292.
std::uint64_t first_grid_position(std::uint64_t word, std::uint64_t start) {
  const std::uint64_t origin = grid_origin(word);
  const std::uint64_t stride = grid_stride(word);
  if (origin >= start) return origin;
  const std::uint64_t steps = (start - origin + stride - 1) / stride;
  return origin + steps * stride;
}

ScanSampler::ScanSampler(const EstimateConfig& cfg) : config(cfg) {
  config.engine_options.check_open_files = false;
  if (config.image_tools) {
    photo_sampler = std::make_unique<PhotoSampler>();
    init_photo_sampler(*photo_sampler, config.seed);
  }
  chunk_size = sample_chunk_length(config.chunk_size);
  std::uint64_t rng = config.seed;
  // The shift leaves 12 bits, so the origin lies in 0 to 4095, below the base stride. The
  // generator state after this draw goes on to supply the coins of decimate_sample.
  const std::uint64_t origin = splitmix_next(rng) >> 52;
  grid.store(make_grid_word(origin, 0));
  state.split_rng = rng;
  state.key_rng = ~config.seed;
}

std::shared_ptr<ScanSampler> make_scan_sampler(const EstimateConfig& config) {
  return std::make_shared<ScanSampler>(config);
}

bool is_estimate_eligible(const brimfold::EngineOptions& options, const scan::FileStat& file) {
  if (!within_size_bounds(options, file.size)) return false;
  if (file.nlink != 1) return false;
  if (file.flags & kSfDataless) return false;
  return (file.flags & platform::UF_COMPRESSED) != 0 || file.allocated >= file.size;
}

// The filter keeps a reference, so the options must outlive it.
scan::WalkFilter estimate_filter_ref(const brimfold::EngineOptions& options) {
  return [&options](const scan::FileStat& file) { return is_estimate_eligible(options, file); };
}

scan::WalkFilter estimate_filter_owned(brimfold::EngineOptions options) {
  return [options = std::move(options)](const scan::FileStat& file) {
    return is_estimate_eligible(options, file);
  };
}

void release_chunk(SampledChunk& chunk) {
  chunk.status = ChunkStatus::Released;
  chunk.sizes = {};
  chunk.data.reset();
}

void decimate_sample(ScanSampler& sampler, SamplerState& state) {
  const std::uint64_t word = sampler.grid.load();
  const unsigned k = grid_exponent(word);
  // The grid word has no room past this exponent; such a sample is already a single point per
  // 2^58 bytes, so it stays as it is.
  if (k >= kMaxGridExponent) return;
  // The coin decides which alternate half survives. From origin 100 and stride 4096, a set coin
  // gives origin 4196 and stride 8192: 4196 and 12388 stay, 100 and 8292 go. The origin stays
  // below the stride either way.
  const bool coin = (splitmix_next(state.split_rng) & 1) != 0;
  const std::uint64_t old_stride = grid_stride(word);
  const std::uint64_t origin = grid_origin(word) + (coin ? old_stride : 0);
  const std::uint64_t new_word = make_grid_word(origin, k + 1);
  const std::uint64_t stride = grid_stride(new_word);
  sampler.grid.store(new_word);

  std::size_t kept = 0;
  for (std::size_t i = 0; i < state.points.size(); ++i) {
    const GridPoint point = state.points[i];
    if (point.position >= origin && (point.position - origin) % stride == 0) {
      state.points[kept++] = point;
      continue;
    }
    SampledChunk& chunk = state.chunks[point.chunk];
    // A chunk can carry several points, so its bytes leave the total only with the last of them.
    if (--chunk.point_count == 0) {
      state.chunk_bytes -= chunk.length;
      release_chunk(chunk);
    }
  }
  state.points.resize(kept);
}

void feed_sampler(ScanSampler& sampler, std::string_view folder, std::string_view name,
                  std::uint64_t size) {
  if (sampler.photo_sampler) sample_photo(*sampler.photo_sampler, folder, name, size);
  if (!within_size_bounds(sampler.config.engine_options, size)) return;
  sampler.files.fetch_add(1);
  const std::uint64_t start = sampler.eligible_bytes.fetch_add(size);
  const std::uint64_t end = start + size;
  // Decimation only removes grid positions, so a miss here is final and needs no lock. A hit is
  // checked again under the lock, because the grid may have thinned since. An empty file has end
  // equal to start and also leaves here.
  if (first_grid_position(sampler.grid.load(), start) >= end) return;

  std::unique_lock lock(sampler.lock);
  SamplerState& state = sampler.state;
  const std::uint64_t half_points = sampler.config.max_points / 2;
  std::uint64_t first = 0;
  for (;;) {
    const std::uint64_t word = sampler.grid.load();
    first = first_grid_position(word, start);
    if (first >= end) return;
    // Counts the points after the first. Thinning before insertion keeps one huge file from
    // flooding the vectors: with max_points 4096, 1 GiB at stride 4096 holds 262144 points, and
    // seven halvings bring it to 2048.
    const std::uint64_t n = (end - 1 - first) / grid_stride(word);
    if (n < half_points || grid_exponent(word) >= kMaxGridExponent) break;
    decimate_sample(sampler, state);
  }

  const std::uint64_t file = state.items.size();
  state.items.push_back(SampleItem{join_path(folder, name), size});
  const std::uint64_t stride = grid_stride(sampler.grid.load());
  for (std::uint64_t p = first; p < end; p += stride) {
    // Rounds down to a chunk boundary within the file: with 65536-byte chunks, a point 200000
    // bytes in selects offset 196608.
    const std::uint64_t offset =
        size <= sampler.chunk_size ? 0 : (p - start) / sampler.chunk_size * sampler.chunk_size;
    auto [it, inserted] =
        state.chunk_index.try_emplace(ChunkKey{file, offset}, state.chunks.size());
    if (inserted) {
      SampledChunk chunk;
      chunk.file = file;
      chunk.offset = offset;
      chunk.length = std::min(sampler.chunk_size, size - offset);
      state.chunks.push_back(std::move(chunk));
      state.queue.push_back(QueueEntry{splitmix_next(state.key_rng), it->second});
      std::push_heap(state.queue.begin(), state.queue.end(), queue_after);
      state.chunk_bytes += state.chunks.back().length;
    }
    state.chunks[it->second].point_count += 1;
    state.points.push_back(GridPoint{p, it->second});
    // Stops before p += stride could wrap around and restart the loop at a low position.
    if (p > UINT64_MAX - stride) break;
  }
  // The exponent test ends the loop at the coarsest grid, where decimate_sample returns without
  // removing anything.
  while ((state.points.size() > sampler.config.max_points ||
          state.chunk_bytes > sampler.config.max_sample_bytes) &&
         grid_exponent(sampler.grid.load()) < kMaxGridExponent) {
    decimate_sample(sampler, state);
  }
  lock.unlock();
  sampler.wakeup.notify_one();
}

scan::FileHook sampler_hook(std::shared_ptr<ScanSampler> sampler) {
  return [sampler = std::move(sampler)](std::string_view folder, std::string_view name,
                                        std::uint64_t size) {
    feed_sampler(*sampler, folder, name, size);
  };
}

std::optional<std::vector<ChunkJob>> next_chunk_batch(ScanSampler& sampler) {
  std::unique_lock lock(sampler.lock);
  SamplerState& state = sampler.state;
  // A closed sampler ends the stream even if the queue still holds entries.
  if (state.closed) return std::nullopt;
  std::vector<ChunkJob> jobs;
  bool waited = false;
  for (;;) {
    while (!state.queue.empty() && jobs.size() < kMaxBatchJobs) {
      std::pop_heap(state.queue.begin(), state.queue.end(), queue_after);
      const QueueEntry entry = state.queue.back();
      state.queue.pop_back();
      SampledChunk& chunk = state.chunks[entry.chunk];
      // Decimation leaves queue entries behind, so a released chunk can still surface here.
      if (chunk.status != ChunkStatus::Pending) continue;
      chunk.status = ChunkStatus::Taken;
      const SampleItem& item = state.items[chunk.file];
      jobs.push_back(ChunkJob{item.path, entry.chunk, item.size, chunk.offset, chunk.length});
    }
    if (jobs.size() >= kMaxBatchJobs || !jobs.empty() || waited) return jobs;
    sampler.wakeup.wait_for(lock, std::chrono::milliseconds(100));
    waited = true;
    if (state.closed) return std::nullopt;
  }
}

void close_sampler(ScanSampler& sampler) {
  {
    // Setting the flag under the lock keeps it from slipping between a consumer's check and its
    // wait, which would lose the wakeup.
    std::lock_guard lock(sampler.lock);
    sampler.state.closed = true;
  }
  sampler.wakeup.notify_all();
}

}  // namespace vortle::estimate
