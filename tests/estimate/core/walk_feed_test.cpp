#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "estimate/chunk_trials.h"
#include "estimate/est_core_pool.h"
#include "estimate/file_list_sampler.h"
#include "estimate/sampler.h"
#include "qos/qos.h"
#include "scan/roots.h"

namespace vortle::estimate {
namespace {

namespace fs = std::filesystem;

// A small tree walked by the real walker with the estimate's filter and hook: the sampler sees
// every eligible file under its walked path, and its chunks read back and encode.
TEST(WalkFeed, WalkerFeedsTheSamplerAndTheChunksEncode) {
  const fs::path root =
      fs::temp_directory_path() / ("vortle-est-walk-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::uint64_t eligible = 0;
  for (int i = 0; i < 30; ++i) {
    const std::size_t size = i % 3 == 0 ? 1000 : 5000 + 3000u * i;  // every third is too small
    std::ofstream(root / (i % 2 ? "sub" : ".") / ("f" + std::to_string(i)), std::ios::binary)
        << std::string(size, static_cast<char>('a' + i % 26));
    if (size >= 4096) eligible += size;
  }
  qos::ensure_global_pool();
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  scan::WalkProgress progress;
  progress.hook = sampler_hook(sampler);
  std::atomic<bool> cancel{false};
  const scan::WalkResult walk = scan::walk_paths(
      {root.string()}, estimate_filter_owned(sampler->config.engine_options), cancel, progress);
  close_sampler(*sampler);
  EXPECT_EQ(sampler->files.load(), 20u);
  EXPECT_EQ(sampler->eligible_bytes.load(), eligible);
  EXPECT_EQ(walk.list.size(), 20u);

  // Hand the chunks out as a batch would (the sampler is closed, so take them directly).
  std::vector<ChunkJob> jobs;
  for (std::size_t c = 0; c < sampler->state.chunks.size(); ++c) {
    const SampledChunk& ch = sampler->state.chunks[c];
    const SampleItem& item = sampler->state.items[ch.file];
    EXPECT_TRUE(fs::exists(item.path)) << item.path;
    jobs.push_back({item.path, c, item.size, ch.offset, ch.length});
  }
  ASSERT_FALSE(jobs.empty());
  std::vector<ChunkResult> results;
  run_in_estimate_pool(
      [&] { results = encode_sample_chunks(jobs, {brimfold::Algorithm::zlib(6)}); });
  ASSERT_EQ(results.size(), jobs.size());
  for (const auto& r : results) {
    ASSERT_TRUE(r.data);
    ASSERT_TRUE(r.sizes[0]);
    EXPECT_LT(*r.sizes[0], r.data->size());  // one repeated letter compresses
  }

  // The same tree's list drawn as a finished sample reads the same files.
  const auto drawn = draw_sample(walk.list, sampler->config, cancel);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->eligible_bytes, eligible);
  for (const auto& ch : drawn->chunks) EXPECT_TRUE(ch.data);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vortle::estimate
