/*
 * Projects from sampled chunks how many bytes and seconds a compression level would save and cost
 * over all eligible bytes. File states supply the size budget and current allocation; the
 * estimator pools chunk sizes per file to choose a candidate, then scores each point per byte of
 * its file and scales the weighted sum up. The same estimator serves complete samples and running
 * scans. For a running scan the input is first built from the chunks already encoded, with weights
 * that cover the points still waiting between them, and the result is lowered by a margin that
 * shrinks as more points are ready.
 */
#include "estimate/level_estimator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "brimfold/src/eligibility.h"
#include "estimate/est_core_numbers.h"
#include "estimate/est_core_pool.h"
#include "estimate/sampler.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace vortle::estimate {

namespace {

// The smallest positive normal double; it keeps divisions by a weight sum from dividing by zero.
constexpr double kEpsilon = 2.2250738585072014e-308;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Sums over the points of one file. sizes and usable have one entry per candidate, and an empty
// usable marks an entry that has not been set up yet.
struct FileTotals {
  std::uint64_t loaded = 0;
  std::vector<std::uint64_t> sizes;
  std::vector<bool> usable;
};

struct FileChoice {
  bool compressible = false;
  std::size_t candidate = 0;
};

}  // namespace

// Extra bytes beyond the encoded data, growing with each 64 KiB piece after the first. A size of
// 65536 has no extra piece and gives 322 for Zlib and 8 otherwise; 65537 has one and gives 330 and
// 12.
std::uint64_t fork_overhead(std::uint64_t size, brimfold::Algorithm algorithm) {
  const std::uint64_t extra_chunks = size == 0 ? 0 : (size - 1) >> 16;
  if (algorithm.tag == brimfold::AlgorithmTag::Zlib) return 8 * extra_chunks + 322;
  return 4 * extra_chunks + 8;
}

std::expected<std::uint64_t, int> xattr_size(std::string_view path, const char* name) {
  // c_str would end at an embedded NUL and name a different path, so such a path is rejected.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string p(path);
  // A null buffer of size 0 asks only for the length of the value. XATTR_SHOWCOMPRESSION is needed
  // because the system otherwise hides the attributes of compressed files.
  auto r = platform::getxattr(p.c_str(), name, nullptr, 0, 0,
                              platform::XATTR_NOFOLLOW | platform::XATTR_SHOWCOMPRESSION);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(*r);
}

std::optional<SampledFileState> sampled_file_state(const std::string& path,
                                                   std::uint64_t logical_size,
                                                   const brimfold::EngineOptions& options) {
  auto code = brimfold::classify_file(path, options);
  if (!code || *code != brimfold::kEligible) return std::nullopt;
  auto st = platform::lstat(path.c_str());
  if (!st) return std::nullopt;

  std::uint64_t data_size = logical_size;
  // For a file that is already compressed, the stored size is the sum of both attributes, not the
  // logical size. A resource fork that cannot be read counts as 0; if the decmpfs attribute cannot
  // be read, the logical size stays.
  if (st->st_flags & platform::UF_COMPRESSED) {
    auto decmpfs = xattr_size(path, platform::XATTR_DECMPFS_NAME);
    if (decmpfs) {
      auto fork = xattr_size(path, platform::XATTR_RESOURCEFORK_NAME);
      data_size = fork.value_or(0) + *decmpfs;
    }
  }

  // st_blocks counts units of 512 bytes, whatever st_blksize says.
  const std::uint64_t blocks_bytes =
      st->st_blocks > 0 ? static_cast<std::uint64_t>(st->st_blocks) * 512 : 0;
  SampledFileState state;
  state.data_size = data_size;
  const brimfold::ShareState share =
      brimfold::clone_share_state(path).value_or(brimfold::ShareState{});
  // The budget is the largest cost at which a candidate is accepted. With partial sharing only
  // private bytes count: 30000 private of 100000 at a ratio of 0.9 give a budget of 27000, and the
  // current allocation is capped at 30000. A fully shared file has nothing of its own to free, so
  // both values are 0.
  switch (share.kind) {
    case brimfold::ShareState::Kind::NotShared:
      state.budget = sat_u64(std::max(static_cast<double>(data_size) * options.ratio, 0.0));
      state.allocated_now = blocks_bytes;
      break;
    case brimfold::ShareState::Kind::PartlyShared:
      state.budget = sat_u64(std::max(
          static_cast<double>(std::min(share.private_bytes, data_size)) * options.ratio, 0.0));
      state.allocated_now = std::min(blocks_bytes, share.private_bytes);
      break;
    case brimfold::ShareState::Kind::AllShared:
      state.budget = 0;
      state.allocated_now = 0;
      break;
  }
  // A block size of 0 becomes 1 so that it can be used as a divisor.
  state.block_size = st->st_blksize == 0 ? 1 : st->st_blksize;
  return state;
}

std::optional<UnstatedFile> UnstatedFileIterator::next_unstated_file() {
  while (pos_ < files_.size()) {
    // The position moves on before the tests, so skipped files are not visited again. The states
    // are looked up at each call, so a file that gained one in the meantime is passed over.
    const std::uint64_t index = files_[pos_++];
    if (state_.file_states.contains(index)) continue;
    if (index >= state_.items.size()) continue;
    const SampleItem& item = state_.items[index];
    return UnstatedFile{index, item.path, item.size};
  }
  return std::nullopt;
}

std::vector<UnstatedFile> unstated_files(const std::vector<std::uint64_t>& sorted_files,
                                         const SamplerState& state) {
  std::vector<UnstatedFile> out;
  UnstatedFileIterator it(sorted_files, state);
  while (auto f = it.next_unstated_file()) out.push_back(std::move(*f));
  return out;
}

LevelEstimate estimate_level_savings(const EstimatorInput& in, std::size_t threads) {
  const double t = static_cast<double>(std::max<std::size_t>(threads, 1));
  // Points and weights are read in pairs, so any surplus in the longer list is ignored.
  const std::size_t n = std::min(in.points.size(), in.weights.size());
  const std::size_t k_count = in.candidates.size();

  // Null covers both a file that was never looked up and one recorded without a state.
  auto state_of = [&](std::uint64_t file) -> const SampledFileState* {
    auto it = in.file_states.find(file);
    return it != in.file_states.end() && it->second ? &*it->second : nullptr;
  };
  auto chunk_size = [&](std::uint64_t chunk, std::size_t k) -> std::optional<std::uint64_t> {
    if (chunk >= in.chunk_sizes.size() || k >= in.chunk_sizes[chunk].size()) return std::nullopt;
    return in.chunk_sizes[chunk][k];
  };

  // Step 1: pool the loaded chunks of every point per file.
  std::unordered_map<std::uint64_t, FileTotals> totals;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = in.points[i];
    if (c >= in.chunks.size() || !in.chunks[c].loaded_bytes) continue;
    FileTotals& f = totals[in.chunks[c].file];
    if (f.usable.empty()) {
      f.sizes.assign(k_count, 0);
      f.usable.assign(k_count, true);
    }
    // A chunk drawn twice adds its loaded bytes and its encoded sizes twice, so the ratio between
    // them reflects how often each chunk was drawn.
    f.loaded += *in.chunks[c].loaded_bytes;
    for (std::size_t k = 0; k < k_count; ++k) {
      const auto size = chunk_size(c, k);
      if (!size) {
        // One chunk that a candidate cannot hold rules the candidate out for the whole file.
        f.usable[k] = false;
      } else {
        f.sizes[k] += *size;
      }
    }
  }

  // Step 2: the candidate the engine would keep for each pooled file.
  std::unordered_map<std::uint64_t, FileChoice> choices;
  for (const auto& [file, f] : totals) {
    const std::uint64_t s = file < in.file_sizes.size() ? in.file_sizes[file] : 0;
    std::optional<std::size_t> best;
    std::uint64_t best_cost = 0;
    for (std::size_t k = 0; k < k_count; ++k) {
      if (!f.usable[k]) continue;
      std::uint64_t cost;
      if (s <= kInlineLimit) {
        cost = add_sat(f.sizes[k], kDecmpfsHeader);
      } else {
        // Scales the pooled ratio to the whole file. If 200000 loaded bytes encode to 80000, a
        // file of 1000000 bytes is put at 400000; Zlib adds 8 * 15 + 322 = 442, and the header
        // comes on top.
        const double scaled = static_cast<double>(s) * static_cast<double>(f.sizes[k]) /
                              static_cast<double>(f.loaded);
        cost = add_sat(add_sat(nearest_u64(scaled), fork_overhead(s, in.candidates[k])),
                       kDecmpfsHeader);
      }
      // The strict comparison lets the earlier candidate win a tie.
      if (!best || cost < best_cost) {
        best = k;
        best_cost = cost;
      }
    }
    const SampledFileState* st = state_of(file);
    // Without a state the budget is 0, so only a cost of 0 would pass.
    const std::uint64_t budget = st ? st->budget : 0;
    choices[file] = FileChoice{best.has_value() && best_cost <= budget, best.value_or(0)};
  }

  // Step 3: per point.
  const double file_overhead = seconds_of(in.config.file_overhead);
  // Turns seconds per MiB into seconds per byte, shared among the threads.
  const double per_byte = seconds_of(in.config.mib_overhead) / t / 1048576.0;
  double rate_sum = 0;
  for (double r : in.candidate_rates) rate_sum += r;
  auto rate = [&](std::size_t k) {
    return k < in.candidate_rates.size() ? in.candidate_rates[k] : 0.0;
  };

  double sd = 0, sd2 = 0, st_sum = 0, sio = 0, w_sum = 0, w2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = in.weights[i];
    const std::uint64_t c = in.points[i];
    const bool loaded = c < in.chunks.size() && in.chunks[c].loaded_bytes.has_value();
    const SampledFileState* st = loaded ? state_of(in.chunks[c].file) : nullptr;
    // The point counts as saving nothing and taking no time, but its weight still enters the mean
    // and the error. Leaving it out would raise the average to that of the readable files.
    if (!loaded || !st) {
      w_sum += w;
      w2 += w * w;
      continue;
    }
    const std::uint64_t file = in.chunks[c].file;
    const std::uint64_t s = file < in.file_sizes.size() ? in.file_sizes[file] : 0;
    const double sd_size = static_cast<double>(s);
    // The probed part is at least 1 byte and at most the whole file. All candidates encode it,
    // hence the sum of the rates; only the winner encodes the rest. With 100000 probed bytes of
    // 1000000 and two candidates, the time is 100000 * (r0 + r1) + 900000 * r of the winner.
    const std::uint64_t p = std::min(std::max<std::uint64_t>(in.probe_span, 1), s);
    const double pd = static_cast<double>(p);
    const double probe_time = pd * rate_sum;
    const double base_time = file_overhead / t + pd * per_byte;

    std::uint64_t new_alloc;
    double encode_time;
    double other_time;
    const FileChoice choice = choices[file];
    if (choice.compressible) {
      const std::size_t b = choice.candidate;
      // The candidate was chosen from the whole file, but the size comes from this point's own
      // chunk, so differences between chunks show up in the variance.
      const std::uint64_t size_b = chunk_size(c, b).value_or(0);
      if (s <= kInlineLimit) {
        // A small enough attribute takes no block of its own; a larger one is charged a single
        // block.
        new_alloc = size_b + kDecmpfsHeader <= kSmallInlineAttribute
                        ? 0
                        : static_cast<std::uint64_t>(st->block_size);
      } else {
        const double scaled =
            sd_size * static_cast<double>(size_b) / static_cast<double>(*in.chunks[c].loaded_bytes);
        const std::uint64_t total =
            add_sat(fork_overhead(s, in.candidates[b]), nearest_u64(scaled));
        const auto bs = static_cast<std::uint64_t>(std::max<std::int64_t>(st->block_size, 1));
        // Rounds up to whole blocks: 400442 bytes at a block size of 4096 need 98 blocks, or
        // 401408 bytes. The limit check on the next line keeps the product from overflowing.
        const std::uint64_t blocks = total / bs + (total % bs != 0 ? 1 : 0);
        new_alloc = blocks > UINT64_MAX / bs ? UINT64_MAX : blocks * bs;
      }
      encode_time = probe_time + static_cast<double>(s - p) * rate(b);
      other_time = base_time + static_cast<double>(s - p) * per_byte;
    } else {
      // A file left as it is keeps its allocation, so it saves nothing but still costs the probe.
      new_alloc = st->allocated_now;
      encode_time = probe_time;
      other_time = base_time;
    }
    // Points are drawn by byte, so the saving is expressed per byte of the file. The subtraction
    // is done in doubles because a file can also grow, which makes the value negative.
    const double d =
        (static_cast<double>(st->allocated_now) - static_cast<double>(new_alloc)) / sd_size;
    sd += w * d;
    sd2 += d * (w * d);
    st_sum += w * encode_time / sd_size;
    sio += w * other_time / sd_size;
    w_sum += w;
    w2 += w * w;
  }

  // Step 4: scale to every eligible byte.
  const double b_total = static_cast<double>(in.eligible_bytes);
  // The number of eligible bytes that one point of weight 1 stands for.
  const double q = b_total / std::max(in.population_points, 1.0);
  LevelEstimate out;
  // A net growth is reported as 0 here, while the mean below uses the unclamped sum.
  out.saved_bytes = nearest_u64(std::max(sd, 0.0) * q);
  const double mean = sd / std::max(w_sum, kEpsilon);
  const double var = sd2 / std::max(w_sum, kEpsilon) - mean * mean;
  // The number of equally weighted points that would be as precise: equal weights give their
  // count, while weights 1, 1 and 2 give 16 / 6, about 2.67.
  const double n_eff = w_sum * w_sum / std::max(w2, kEpsilon);
  out.saved_bytes_stderr =
      nearest_u64(std::sqrt(std::max(var, 0.0) / std::max(n_eff, 1.0)) * b_total);
  out.predicted_seconds = (st_sum + sio) * q;
  out.sample_bytes = in.sample_bytes;
  return out;
}

LevelEstimate estimate_level_savings(const EstimatorInput& input) {
  return estimate_level_savings(input, calling_pool_threads());
}

std::optional<std::size_t> algorithm_position(const std::vector<brimfold::Algorithm>& list,
                                              brimfold::Algorithm algorithm) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == algorithm) return i;
  }
  return std::nullopt;
}

std::optional<EstimatorInput> partial_estimator_input(
    const ScanSampler& sampler, const SamplerState& state, std::size_t level_position,
    const brimfold::EngineOptions& level_options,
    const std::vector<brimfold::Algorithm>& union_algorithms,
    const std::vector<double>& algorithm_seconds, std::uint64_t encoded_bytes,
    std::size_t threads) {
  const std::vector<brimfold::Algorithm>& candidates = level_options.candidates;
  std::vector<std::optional<std::size_t>> union_pos;
  union_pos.reserve(candidates.size());
  for (const auto& a : candidates) union_pos.push_back(algorithm_position(union_algorithms, a));

  const std::size_t total_points = state.points.size();
  std::vector<std::size_t> ready;  // indices into state.points
  for (std::size_t i = 0; i < total_points; ++i) {
    const GridPoint& point = state.points[i];
    const SampledChunk& chunk = state.chunks[point.chunk];
    // A point is usable once its chunk is encoded and its file has an entry, even an entry holding
    // no state.
    if (chunk.status == ChunkStatus::Encoded && state.file_states.contains(chunk.file)) {
      ready.push_back(i);
    }
  }
  // Besides having nothing to estimate, an empty list would make ready[last - 1] below invalid.
  if (ready.empty()) return std::nullopt;

  // Groups of 8 ready points, the last one taking the remaining 1 to 7; each ready point stands
  // for its group's share of the points before it.
  std::vector<double> weights(ready.size());
  const std::size_t groups = std::max<std::size_t>(1, ready.size() / 8);
  std::size_t segment_start = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t first = g * 8;
    const std::size_t last = g + 1 == groups ? ready.size() : first + 8;  // exclusive
    // The segment runs from the end of the previous group through this group's last ready point.
    // With 20 ready points, the eighth at index 9 and the last at index 29, the weights are 10 / 8
    // = 1.25 and 20 / 12, about 1.67, which add up to 30. Points after the last ready one are not
    // covered.
    const std::size_t segment_end = ready[last - 1] + 1;
    const double weight =
        static_cast<double>(segment_end - segment_start) / static_cast<double>(last - first);
    for (std::size_t r = first; r < last; ++r) weights[r] = weight;
    segment_start = segment_end;
  }

  EstimatorInput in;
  in.candidates = candidates;
  in.file_sizes.reserve(state.items.size());
  for (const auto& item : state.items) in.file_sizes.push_back(item.size);
  std::unordered_map<std::uint64_t, std::uint64_t> compact;
  for (std::size_t r = 0; r < ready.size(); ++r) {
    const std::uint64_t original = state.points[ready[r]].chunk;
    // Chunks are renumbered by first use, so the input holds only those that ready points name,
    // each counted once in sample_bytes.
    auto [it, inserted] = compact.try_emplace(original, in.chunks.size());
    if (inserted) {
      const SampledChunk& chunk = state.chunks[original];
      EstimatorChunk ec{chunk.file, std::nullopt};
      if (chunk.data) ec.loaded_bytes = chunk.data->size();
      in.chunks.push_back(ec);
      std::vector<std::optional<std::uint64_t>> sizes(candidates.size());
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        // A candidate without a position in the union list, or without a size yet, stays absent
        // and is thereby ruled out for the file.
        if (union_pos[k] && *union_pos[k] < chunk.sizes.size())
          sizes[k] = chunk.sizes[*union_pos[k]];
      }
      in.chunk_sizes.push_back(std::move(sizes));
      if (!in.file_states.contains(chunk.file)) {
        const auto& list = state.file_states.at(chunk.file);
        in.file_states.emplace(chunk.file, level_position < list.size()
                                               ? list[level_position]
                                               : std::optional<SampledFileState>{});
      }
      in.sample_bytes += ec.loaded_bytes.value_or(0);
    }
    in.points.push_back(it->second);
    in.weights.push_back(weights[r]);
  }
  const double t = static_cast<double>(std::max<std::size_t>(threads, 1));
  in.candidate_rates.assign(candidates.size(), 0.0);
  // Before any byte is encoded there is no measured speed, so the rates stay 0 instead of dividing
  // by zero.
  if (encoded_bytes != 0) {
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (union_pos[k] && *union_pos[k] < algorithm_seconds.size()) {
        in.candidate_rates[k] =
            algorithm_seconds[*union_pos[k]] / t / static_cast<double>(encoded_bytes);
      }
    }
  }
  in.config = sampler.config;
  // Counts the waiting points too, so each point keeps its final share of the eligible bytes and
  // uncovered ones add nothing yet.
  in.population_points = static_cast<double>(total_points);
  in.probe_span = level_options.probe_span;
  in.eligible_bytes = sampler.eligible_bytes.load();
  return in;
}

std::optional<std::uint64_t> partial_level_estimate(
    const ScanSampler& sampler, const SamplerState& state, std::size_t level_position,
    std::uint8_t /*level*/, const brimfold::EngineOptions& level_options,
    const std::vector<brimfold::Algorithm>& union_algorithms,
    const std::vector<double>& algorithm_seconds, std::uint64_t encoded_bytes) {
  const std::size_t threads = calling_pool_threads();
  auto in = partial_estimator_input(sampler, state, level_position, level_options, union_algorithms,
                                    algorithm_seconds, encoded_bytes, threads);
  if (!in) return std::nullopt;
  const LevelEstimate est = estimate_level_savings(*in, threads);
  const double kept = static_cast<double>(in->points.size());
  const double all = in->population_points;
  // The margin is the standard error times the root of the share of points not ready. With 25 of
  // 100 ready, an error of 1000 lowers the figure by about 866, so 5000 becomes 4134; with all
  // ready nothing is taken off. The total is never 0 here, since the input exists only with a
  // ready point.
  const std::uint64_t lowered = nearest_u64(std::sqrt(std::max(0.0, 1.0 - kept / all)) *
                                            static_cast<double>(est.saved_bytes_stderr));
  // The comparison keeps the unsigned subtraction from wrapping when the margin exceeds the
  // estimate.
  return est.saved_bytes > lowered ? est.saved_bytes - lowered : 0;
}

}  // namespace vortle::estimate
