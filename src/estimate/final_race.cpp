/*
 * Measures how small and how fast each candidate of a level encodes the sampled chunks, then hands
 * sizes and rates to the level estimator. For one level the file states come first, since they
 * decide which chunks are cut into units; every candidate then encodes all units, repeatedly if
 * its time share allows. Parallel steps write to result slots fixed in advance, so they need no
 * locks and keep their order. A cancelled step leaves gaps that look like ordinary absent results,
 * so the flag is checked before results are used. A streaming sampler is first converted into the
 * same sample form by moving its contents out.
 */
#include "estimate/final_race.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>

#include "brimfold/src/codec.h"
#include "estimate/chunk_trials.h"
#include "estimate/est_core_pool.h"
#include "estimate/est_core_read.h"
#include "qos/qos.h"

namespace vortle::estimate {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The parallel steps of the race run on the process-wide pool (a worker of it runs them
// directly); the streaming estimate keeps its own pool for the trials during the walk.
void run_parallel(const std::function<void()>& work) { qos::run_in_pool(work); }

}  // namespace

std::vector<std::pair<std::uint64_t, std::optional<SampledFileState>>> collect_file_states(
    const FinishedSample& sample, const brimfold::EngineOptions& options,
    const std::vector<std::uint64_t>& files) {
  std::vector<std::pair<std::uint64_t, std::optional<SampledFileState>>> out(files.size());
  run_parallel([&] {
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      const SampleItem& item = sample.items[files[i]];
      // Each task writes only its own slot, which keeps the order of files whatever order the
      // tasks finish in.
      out[i] = {files[i], sampled_file_state(item.path, item.size, options)};
    });
  });
  return out;
}

// Skips chunks that were not read and files without a state. The cut depends on the size of the
// whole file, not of the chunk: at or below kInlineLimit the chunk stays one unit, otherwise it is
// split every 65536 bytes. A chunk of 150000 bytes of a larger file gives 0 to 65536, 65536 to
// 131072 and 131072 to 150000.
std::vector<RaceUnit> race_units(const FinishedSample& sample, const FileStateMap& states) {
  std::vector<RaceUnit> units;
  for (std::size_t c = 0; c < sample.chunks.size(); ++c) {
    const LoadedChunk& chunk = sample.chunks[c];
    if (!chunk.data) continue;
    auto st = states.find(chunk.file);
    if (st == states.end() || !st->second) continue;
    const std::uint64_t bytes = chunk.data->size();
    if (sample.items[chunk.file].size <= kInlineLimit) {
      units.push_back({c, 0, bytes});
      continue;
    }
    for (std::uint64_t s = 0; s < bytes; s += kRacePiece) {
      units.push_back({c, s, std::min(s + kRacePiece, bytes)});
    }
  }
  return units;
}

std::vector<UnitResult> race_chunks(const std::vector<RaceUnit>& units,
                                    const FinishedSample& sample, brimfold::Algorithm candidate,
                                    const std::atomic<bool>& cancel) {
  std::vector<UnitResult> out(units.size());
  // The order affects only scheduling; results are stored under the unit's own index.
  const std::vector<std::size_t> order =
      longest_first(units.size(), [&](std::size_t i) { return units[i].end - units[i].start; });
  run_parallel([&] {
    for_each_in_parts(order, [&](brimfold::CodecScratch& scratch, std::size_t i) {
      // A skipped unit keeps an absent size and 0 seconds, the same as a piece the candidate
      // cannot hold, so callers must discard the results once the flag is set.
      if (cancel.load(std::memory_order_relaxed)) return;
      const RaceUnit& u = units[i];
      const auto t0 = Clock::now();
      const LoadedChunk& chunk = sample.chunks[u.chunk];
      std::span<const std::uint8_t> piece(chunk.data->data() + u.start, u.end - u.start);
      const std::uint64_t file_size = sample.items[chunk.file].size;
      // Uses the same limit as race_units, so an inline file is encoded as one piece and a larger
      // one in the pieces cut there.
      if (file_size <= kInlineLimit) {
        out[i].size = inline_piece_size(piece, candidate, scratch);
      } else {
        out[i].size = chunked_piece_size(piece, candidate, scratch);
      }
      out[i].seconds = seconds_since(t0);
    });
  });
  return out;
}

// At least one run is made, even with a share of 0, so there are sizes to use. The share is tested
// after a run and can be exceeded: runs of 40 ms against a share of 100 ms stop after the third,
// at 120 ms.
CandidateTiming time_candidate(const std::function<double()>& run, std::chrono::nanoseconds share,
                               bool no_units, const std::function<bool()>& stop) {
  CandidateTiming t;
  for (;;) {
    const auto t0 = Clock::now();
    const double busy = run();
    t.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    t.busy += busy;
    ++t.runs;
    if (stop && stop()) break;
    // Without units a run takes almost no time, so waiting for the share would only repeat empty
    // runs up to the limit.
    if (t.wall >= share || t.runs >= kRaceRunLimit || no_units) break;
  }
  return t;
}

// Gives wall seconds per byte as if the work were spread evenly over the threads: 6 busy seconds
// on 4 threads in 3 runs over 1000000 bytes give 6 / 4 / 3 / 1000000 = 0.0000005.
double candidate_rate(const CandidateTiming& t, std::size_t threads, std::uint64_t unit_bytes) {
  if (unit_bytes == 0 || t.runs == 0) return 0;
  return t.busy / static_cast<double>(std::max<std::size_t>(threads, 1)) /
         static_cast<double>(t.runs) / static_cast<double>(unit_bytes);
}

std::vector<std::vector<std::optional<std::uint64_t>>> chunk_race_sizes(
    std::size_t chunk_count, const std::vector<RaceUnit>& units,
    const std::vector<std::vector<UnitResult>>& per_candidate) {
  std::vector<std::vector<std::optional<std::uint64_t>>> sizes(
      chunk_count, std::vector<std::optional<std::uint64_t>>(per_candidate.size(), 0));
  // Every sum starts at 0, and a chunk without units stays there. An absent unit size clears the
  // sum, and later units find it empty and leave it so: 100, absent, 50 ends as absent, not 50.
  for (std::size_t k = 0; k < per_candidate.size(); ++k) {
    for (std::size_t i = 0; i < units.size() && i < per_candidate[k].size(); ++i) {
      auto& slot = sizes[units[i].chunk][k];
      const auto& unit_size = per_candidate[k][i].size;
      if (!unit_size) {
        slot.reset();
      } else if (slot) {
        *slot += *unit_size;
      }
    }
  }
  return sizes;
}

EstimateResult<LevelEstimate> race_level(const FinishedSample& sample, std::uint8_t level,
                                         const std::atomic<bool>& cancel) {
  std::optional<brimfold::EngineOptions> options =
      brimfold::level_candidates(sample.config.engine_options, level);
  if (!options) {
    return std::unexpected(
        EstimateError{EstimateError::Kind::InvalidInput, "no race level " + std::to_string(level)});
  }
  std::vector<std::uint64_t> files;
  files.reserve(sample.chunks.size());
  for (const auto& c : sample.chunks) files.push_back(c.file);
  std::sort(files.begin(), files.end());
  // Several chunks can belong to one file; removing duplicates looks up each file's state once.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  FileStateMap states;
  for (auto& [index, state] : collect_file_states(sample, *options, files)) {
    states[index] = std::move(state);
  }
  if (cancel.load()) return std::unexpected(estimate_cancelled());

  const std::vector<RaceUnit> units = race_units(sample, states);
  std::uint64_t unit_bytes = 0;
  for (const auto& u : units) unit_bytes += u.end - u.start;
  const std::size_t threads = calling_pool_threads();

  const auto& candidates = options->candidates;
  // The budget is divided evenly, so 3 seconds for 3 candidates allow 1 second each. The lower
  // bound of 1 avoids a division by zero when the level has no candidates.
  const auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(
      sample.config.race_budget /
      static_cast<std::int64_t>(std::max<std::size_t>(candidates.size(), 1)));
  std::vector<std::vector<UnitResult>> first_runs(candidates.size());
  std::vector<double> rates(candidates.size(), 0);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    bool first = true;
    const CandidateTiming t = time_candidate(
        [&] {
          std::vector<UnitResult> r = race_chunks(units, sample, candidates[k], cancel);
          double busy = 0;
          for (const auto& u : r) busy += u.seconds;
          // Later runs encode the same units again just for the timing, so only the sizes of the
          // first run are kept.
          if (first) {
            first_runs[k] = std::move(r);
            first = false;
          }
          return busy;
        },
        share, units.empty(), [&] { return cancel.load(); });
    if (cancel.load()) return std::unexpected(estimate_cancelled());
    rates[k] = candidate_rate(t, threads, unit_bytes);
  }

  EstimatorInput in;
  in.candidates = candidates;
  in.file_sizes.reserve(sample.items.size());
  for (const auto& item : sample.items) in.file_sizes.push_back(item.size);
  in.chunks.reserve(sample.chunks.size());
  for (const auto& c : sample.chunks) {
    // A chunk that was not read stays in the list without loaded_bytes. Its points remain too, and
    // the estimator counts them as saving nothing.
    EstimatorChunk ec{c.file, std::nullopt};
    if (c.data) {
      ec.loaded_bytes = c.data->size();
      in.sample_bytes += c.data->size();
    }
    in.chunks.push_back(ec);
  }
  in.chunk_sizes = chunk_race_sizes(sample.chunks.size(), units, first_runs);
  in.points = sample.points;
  // Every draw counts the same here, and population_points below is the number of draws, so each
  // point stands for an equal part of the eligible bytes.
  in.weights.assign(sample.points.size(), 1.0);
  in.file_states = std::move(states);
  in.candidate_rates = std::move(rates);
  in.config = sample.config;
  in.population_points = static_cast<double>(sample.points.size());
  in.probe_span = options->probe_span;
  in.eligible_bytes = sample.eligible_bytes;
  return estimate_level_savings(in, threads);
}

std::vector<std::pair<std::uint64_t, std::optional<std::vector<std::uint8_t>>>>
load_remaining_chunks(const std::vector<LoadRequest>& requests,
                      const std::vector<SampleItem>& items, const std::vector<LoadedChunk>& chunks,
                      const std::atomic<bool>& cancel) {
  std::vector<std::pair<std::uint64_t, std::optional<std::vector<std::uint8_t>>>> out(
      requests.size());
  run_parallel([&] {
    tbb::parallel_for(std::size_t{0}, requests.size(), [&](std::size_t i) {
      const LoadRequest& r = requests[i];
      // The index is set before the flag is checked, so a skipped entry still names its chunk and
      // not chunk 0.
      out[i].first = r.chunk;
      if (cancel.load(std::memory_order_relaxed)) return;
      const LoadedChunk& c = chunks[r.chunk];
      out[i].second = read_file_range(items[c.file].path, c.offset, r.length);
    });
  });
  return out;
}

EstimateResult<FinishedSample> finish_sample(ScanSampler& sampler,
                                             const std::atomic<bool>& cancel) {
  FinishedSample sample;
  std::vector<LoadRequest> requests;
  {
    // The lock covers only the moves out of the sampler; the slower file reads happen after it is
    // released.
    std::lock_guard g(sampler.lock);
    SamplerState& st = sampler.state;
    sample.items = std::move(st.items);
    st.items.clear();
    std::unordered_map<std::uint64_t, std::uint64_t> renumbered;
    sample.points.reserve(st.points.size());
    for (const GridPoint& p : st.points) {
      // Chunks are renumbered in the order the points first name them: points 7, 3, 7 become 0, 1,
      // 0. Chunks without a point are left behind.
      auto [it, fresh] = renumbered.try_emplace(p.chunk, sample.chunks.size());
      if (fresh) {
        SampledChunk& old = st.chunks[p.chunk];
        LoadedChunk nc;
        nc.file = old.file;
        nc.offset = old.offset;
        if (old.status == ChunkStatus::Encoded) {
          nc.data = std::move(old.data);
        } else {
          // The current size is the index this chunk gets, because it is appended further down.
          requests.push_back({sample.chunks.size(), old.length});
        }
        // A moved-from optional still holds a value, so it is reset explicitly to leave the old
        // chunk without data.
        old.data.reset();
        old.sizes.clear();
        old.status = ChunkStatus::Released;
        sample.chunks.push_back(std::move(nc));
      }
      sample.points.push_back(it->second);
    }
  }
  auto loaded = load_remaining_chunks(requests, sample.items, sample.chunks, cancel);
  if (cancel.load()) return std::unexpected(estimate_cancelled());
  for (auto& [index, bytes] : loaded) sample.chunks[index].data = std::move(bytes);
  sample.config = sampler.config;
  sample.eligible_bytes = sampler.eligible_bytes.load();
  return sample;
}

std::optional<EstimateError> race_levels(const FinishedSample& sample,
                                         const std::vector<std::uint8_t>& levels,
                                         const std::atomic<bool>& cancel,
                                         const std::function<void(EstimateEvent)>& emit) {
  for (std::uint8_t level : levels) {
    auto figure = race_level(sample, level, cancel);
    // Levels already emitted stay emitted; an error only ends the remaining ones.
    if (!figure) return figure.error();
    emit(LevelEvent{level, figure->saved_bytes, figure->saved_bytes_stderr,
                    figure->predicted_seconds, figure->sample_bytes});
  }
  return std::nullopt;
}

}  // namespace vortle::estimate
