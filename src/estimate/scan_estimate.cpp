/*
 * Drives an estimate on the calling thread: it first settles each level's options, then loops over
 * chunk batches until the sampler hands back none, and finally finishes the sample and races the
 * levels. Trials and file reads happen without the sampler's lock, which is taken only to look up
 * files and to merge results. Per-level vectors share the index of `levels`, and per-algorithm
 * vectors share the index of the union of candidates. Records leave through `emit`, and each
 * ordinary return is preceded by one closing record: done, cancelled or error.
 */
#include "estimate/scan_estimate.h"

#include <algorithm>
#include <string>
#include <thread>

#include "estimate/chunk_trials.h"
#include "estimate/est_core_pool.h"
#include "estimate/final_race.h"
#include "estimate/level_estimator.h"
#include "estimate/photo_sampler.h"
#include "qos/qos.h"

namespace vortle::estimate {
namespace {

using Clock = std::chrono::steady_clock;

// Running sums over the batches so far, used to put a speed behind the partial figures.
// `algorithm_seconds` has one slot per union algorithm, and the slots and `encoded_bytes` grow by
// the same chunks, so they can be divided by each other.
struct StreamTotals {
  std::vector<double> algorithm_seconds;
  std::uint64_t encoded_bytes = 0;
  Clock::time_point last_partial;
};

// One batch: trials on the estimate pool, the new files' states, the merge and, when due, the
// partial figures (sent after the lock is released).
void stream_batch(ScanSampler& sampler, const std::vector<ChunkJob>& batch,
                  const std::vector<std::uint8_t>& levels,
                  const std::vector<brimfold::EngineOptions>& options,
                  const std::vector<brimfold::Algorithm>& algorithms, StreamTotals& totals,
                  const EstimateEmit& emit) {
  std::vector<ChunkResult> results;
  run_in_estimate_pool([&] { results = encode_sample_chunks(batch, algorithms); });

  std::vector<UnstatedFile> fresh;
  {
    // The chunk table is shared with whoever feeds the sampler, so the step from chunk to file
    // index needs the lock.
    std::lock_guard g(sampler.lock);
    std::vector<std::uint64_t> files;
    files.reserve(batch.size());
    for (const ChunkJob& job : batch) files.push_back(sampler.state.chunks[job.chunk].file);
    // std::unique drops only neighbouring duplicates, hence the sort: chunks from files 7, 3, 7
    // become 3, 7, and each file is looked up once.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    fresh = unstated_files(files, sampler.state);
  }
  std::vector<std::vector<std::optional<SampledFileState>>> states(fresh.size());
  // The lock is free here, since each file is queried once per level. The answers are pushed in
  // the order of `options`, so slot l belongs to levels[l].
  for (std::size_t f = 0; f < fresh.size(); ++f) {
    for (const auto& o : options) {
      states[f].push_back(sampled_file_state(fresh[f].path, fresh[f].size, o));
    }
  }

  std::vector<EstimateEvent> partials;
  {
    std::lock_guard g(sampler.lock);
    SamplerState& st = sampler.state;
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      st.file_states.emplace(fresh[f].index, std::move(states[f]));
    }
    for (ChunkResult& r : results) {
      // A result without data adds neither bytes nor seconds, which keeps the two sums about the
      // same chunks.
      if (r.data) {
        totals.encoded_bytes += r.data->size();
        const std::size_t n = std::min(r.seconds.size(), totals.algorithm_seconds.size());
        for (std::size_t k = 0; k < n; ++k) totals.algorithm_seconds[k] += r.seconds[k];
      }
      SampledChunk& chunk = st.chunks[r.chunk];
      // The lock was free during the trials, so the status is tested again. A chunk that is no
      // longer Taken keeps its state and the new sizes are dropped, though its bytes and seconds
      // were still counted above.
      if (chunk.status == ChunkStatus::Taken) {
        chunk.status = ChunkStatus::Encoded;
        chunk.sizes = std::move(r.sizes);
        chunk.data = std::move(r.data);
      }
    }
    const auto now = Clock::now();
    // Due times are judged only when a batch ends: with batches ending 40, 90 and 130 ms after the
    // start, the first figures come at 130 ms and the next no earlier than 230 ms. The time is
    // stamped even if no level yields a figure.
    if (now - totals.last_partial >= kPartialInterval) {
      totals.last_partial = now;
      const std::uint64_t eligible = sampler.eligible_bytes.load();
      for (std::size_t l = 0; l < levels.size(); ++l) {
        auto figure = partial_level_estimate(sampler, st, l, levels[l], options[l], algorithms,
                                             totals.algorithm_seconds, totals.encoded_bytes);
        if (figure) partials.emplace_back(PartialEvent{levels[l], *figure, eligible});
      }
    }
  }
  // The receiver is the caller's code and may be slow, so it must not run while the sampler is
  // locked.
  for (auto& e : partials) emit(std::move(e));
}

void run_estimate(const std::shared_ptr<ScanSampler>& sampler_ref,
                  const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                  const EstimateEmit& emit) {
  qos::set_worker_qos_utility();
  ScanSampler& sampler = *sampler_ref;
  auto options = level_race_options(levels, sampler);
  // An unknown level ends the run before any batch is taken.
  if (!options) {
    emit(event_for_error(options.error()));
    return;
  }
  const std::vector<brimfold::Algorithm> algorithms = union_algorithms(*options);
  StreamTotals totals;
  totals.algorithm_seconds.assign(algorithms.size(), 0.0);
  totals.last_partial = Clock::now();

  while (auto batch = next_chunk_batch(sampler)) {
    // Tested after the batch arrives, so a cancel raised during the wait drops that batch untried.
    if (cancel.load()) {
      emit(event_for_error(estimate_cancelled()));
      return;
    }
    stream_batch(sampler, *batch, levels, *options, algorithms, totals, emit);
  }

  // The last call may have waited too and come back empty, so a cancel raised meanwhile is caught
  // here, before the photo thread starts.
  if (cancel.load()) {
    emit(event_for_error(estimate_cancelled()));
    return;
  }
  std::optional<PhotoEstimate> photos;
  std::thread photo_thread;
  if (sampler.photo_sampler && sampler.config.image_tools) {
    // The thread writes `photos` by reference, so it must be joined before `photos` is read or
    // goes out of scope.
    photo_thread = std::thread([&] {
      photos = estimate_photos(*sampler.photo_sampler, *sampler.config.image_tools, levels, cancel);
    });
  }
  std::optional<EstimateError> error;
  {
    // The inner block frees the finished sample before the wait for the photo thread.
    EstimateResult<FinishedSample> sample = finish_sample(sampler, cancel);
    if (!sample) {
      error = sample.error();
    } else {
      emit(WalkedEvent{sampler.files.load(), sample->eligible_bytes});
      error = race_levels(*sample, levels, cancel, emit);
    }
  }
  if (photo_thread.joinable()) photo_thread.join();
  // A cancel raised during the race or the photo run overrides a race that succeeded, while an
  // error from the race itself is kept.
  if (!error && cancel.load()) {
    error = estimate_cancelled();
    photos.reset();
  }
  if (error) {
    emit(event_for_error(*error));
    return;
  }
  if (photos) {
    PhotosEvent e;
    e.files = photos->files;
    e.photo_bytes = photos->photo_bytes;
    e.jxl_saved_bytes = photos->jxl_saved_bytes;
    e.jpeg_saved_bytes = photos->jpeg_saved_bytes;
    e.jxl_seconds = photos->jxl_seconds;
    for (const auto& s : photos->jpeg_seconds) e.jpeg_seconds.push_back({s.level, s.seconds});
    emit(std::move(e));
  }
  emit(DoneEvent{});
}

}  // namespace

// Keeps one entry per requested level in the given order, repeats included, because stream_batch
// pairs levels[l] with options[l].
EstimateResult<std::vector<brimfold::EngineOptions>> level_race_options(
    const std::vector<std::uint8_t>& levels, const ScanSampler& sampler) {
  std::vector<brimfold::EngineOptions> out;
  out.reserve(levels.size());
  for (std::uint8_t level : levels) {
    auto o = brimfold::level_candidates(sampler.config.engine_options, level);
    if (!o) {
      return std::unexpected(EstimateError{EstimateError::Kind::InvalidInput,
                                           "no race level " + std::to_string(level)});
    }
    out.push_back(std::move(*o));
  }
  return out;
}

// An algorithm's position in this list is also its slot in the timing sums. Candidates A, B at one
// level and B, C at the next give A, B, C, so a shared candidate is tried once per chunk.
std::vector<brimfold::Algorithm> union_algorithms(
    const std::vector<brimfold::EngineOptions>& level_options) {
  std::vector<brimfold::Algorithm> out;
  for (const auto& o : level_options) {
    for (const auto& a : o.candidates) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

void run_scan_estimate(const std::shared_ptr<ScanSampler>& sampler,
                       const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                       const EstimateEmit& emit) {
  run_estimate(sampler, levels, cancel, emit);
}

void run_cli_estimate(const std::shared_ptr<ScanSampler>& sampler,
                      const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                      const EstimateEmit& emit) {
  run_estimate(sampler, levels, cancel, emit);
}

}  // namespace vortle::estimate
