/*
 * Files are laid end to end on one line of byte positions, and a seeded regular grid picks points
 * on it; each point selects the chunk of its file that holds it. Feeding adds points and chunks,
 * and decimation halves the grid whenever the limits on points or bytes require it.
 * next_chunk_batch hands queued chunks to the consumer until the sampler is closed. Grid, points,
 * chunks and queue must stay consistent, also with several feeding threads, so the tests read the
 * state directly once no other thread is using it.
 */
#include "estimate/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "estimate/estimate_config.h"
#include "estimate/splitmix.h"
#include "platform/stat.h"

namespace vortle::estimate {
namespace {

EstimateConfig plain_config() { return make_estimate_config(false, std::nullopt); }

TEST(EstimateEligibility, FilterRules) {
  const brimfold::EngineOptions o = plain_config().engine_options;
  struct Case {
    scan::FileStat stat;
    bool eligible;
  } cases[] = {
      {{4096, 4096, 1, 0}, true},
      {{4095, 4096, 1, 0}, false},                      // below the lower bound
      {{4096, 4096, 2, 0}, false},                      // two links
      {{4096, 4096, 1, kSfDataless}, false},            // dataless
      {{8192, 4096, 1, 0}, false},                      // holes
      {{8192, 512, 1, platform::UF_COMPRESSED}, true},  // compressed: few blocks is fine
      {{0x100000001ULL, 0x100000001ULL, 1, 0}, false},  // above 4 GiB
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_estimate_eligible(o, c.stat), c.eligible) << c.stat.size << " " << c.stat.nlink;
    // The owned and the referencing filter must give the same answer as the plain function.
    EXPECT_EQ(estimate_filter_owned(o)(c.stat), c.eligible);
    EXPECT_EQ(estimate_filter_ref(o)(c.stat), c.eligible);
  }
}

TEST(ScanSampler, SeededGridOriginAndCoin) {
  ScanSampler s(plain_config());
  // The origin follows from the fixed seed, so a change of seed or of the order of draws shows up
  // here.
  EXPECT_EQ(grid_origin(s.grid.load()), 159u);
  EXPECT_EQ(grid_exponent(s.grid.load()), 0u);
  EXPECT_FALSE(s.config.engine_options.check_open_files);
  EXPECT_FALSE(s.photo_sampler);
  // decimate_sample is called with the sampler's lock already held by the caller.
  std::lock_guard lock(s.lock);
  decimate_sample(s, s.state);
  // Halving doubles the stride, and the coin chooses which half stays: 1 moves the origin by one
  // old stride, 0 would leave it.
  EXPECT_EQ(grid_origin(s.grid.load()), 159u + 4096u);  // the first coin is 1
  EXPECT_EQ(grid_exponent(s.grid.load()), 1u);
}

TEST(ScanSampler, FileWithoutGridPointIsCountedOnly) {
  EstimateConfig c = plain_config();
  // With the usual lower bound of 4096, these 100-byte files would not be counted at all.
  c.engine_options.min_size = 1;
  ScanSampler s(c);
  feed_sampler(s, "/d", "small", 100);  // positions 0..99, the origin is 159
  EXPECT_EQ(s.files.load(), 1u);
  EXPECT_EQ(s.eligible_bytes.load(), 100u);
  EXPECT_TRUE(s.state.items.empty());
  EXPECT_TRUE(s.state.chunks.empty());
  feed_sampler(s, "/d", "tiny", 0);  // outside the bounds: not counted
  EXPECT_EQ(s.files.load(), 1u);
  // The uncounted file took up no positions, so this one starts at 100 and the point lies 59 bytes
  // into it. The trailing slash must not be doubled in the path.
  feed_sampler(s, "/d/", "next", 100);  // positions 100..199 hold 159
  ASSERT_EQ(s.state.items.size(), 1u);
  EXPECT_EQ(s.state.items[0], (SampleItem{"/d/next", 100}));
  ASSERT_EQ(s.state.points.size(), 1u);
  EXPECT_EQ(s.state.points[0].position, 159u);
  EXPECT_EQ(s.state.chunks[0].offset, 0u);
  EXPECT_EQ(s.state.chunks[0].length, 100u);
}

TEST(ScanSampler, PointsOfOneChunkShareIt) {
  ScanSampler s(plain_config());
  feed_sampler(s, "/d", "a", 65536);
  ASSERT_EQ(s.state.chunks.size(), 1u);
  // The points are 159, 4255 and so on up to 61599, which makes 65536 / 4096 = 16. They share one
  // chunk, one queue entry and one share of the byte count.
  EXPECT_EQ(s.state.chunks[0].point_count, 16u);
  EXPECT_EQ(s.state.chunks[0].offset, 0u);
  EXPECT_EQ(s.state.chunks[0].length, 65536u);
  EXPECT_EQ(s.state.queue.size(), 1u);
  EXPECT_EQ(s.state.chunk_bytes, 65536u);

  feed_sampler(s, "/d", "b", 65536 + 5000);  // starts at 65536: a full chunk and a short one
  ASSERT_EQ(s.state.chunks.size(), 3u);
  EXPECT_EQ(s.state.chunks[1].offset, 0u);
  EXPECT_EQ(s.state.chunks[2].offset, 65536u);
  EXPECT_EQ(s.state.chunks[2].length, 5000u);
  // The short chunk covers positions 131072 to 136071; the next point, 139423, lies past its end.
  EXPECT_EQ(s.state.chunks[2].point_count, 2u);  // 131231 and 135327
}

TEST(ScanSampler, LargeFileForcesDecimationFirst) {
  ScanSampler s(plain_config());
  feed_sampler(s, "/d", "big", 16u << 20);  // 4096 positions at stride 4096
  const std::uint64_t word = s.grid.load();
  EXPECT_EQ(grid_exponent(word), 1u);
  // After one halving the stride is 8192, and 16 MiB / 8192 = 2048.
  EXPECT_EQ(s.state.points.size(), 2048u);
  for (const auto& p : s.state.points) {
    EXPECT_EQ((p.position - grid_origin(word)) % grid_stride(word), 0u);
  }
}

TEST(ScanSampler, DecimationHalvesAndReleases) {
  ScanSampler s(plain_config());
  // Every file spans exactly one stride, so each gets one point and a chunk of its own; halving
  // therefore has to release whole chunks.
  for (int i = 0; i < 40; ++i) feed_sampler(s, "/d", "f" + std::to_string(i), 4096);
  std::lock_guard lock(s.lock);
  const std::size_t before = s.state.points.size();
  decimate_sample(s, s.state);
  const std::uint64_t word = s.grid.load();
  const std::size_t after = s.state.points.size();
  EXPECT_NEAR(static_cast<double>(after), before / 2.0, 1.0);
  std::uint64_t live_bytes = 0;
  std::size_t released = 0;
  for (const auto& c : s.state.chunks) {
    // Released chunks stay in the vector because points refer to chunks by index; erasing one
    // would shift the others.
    if (c.status == ChunkStatus::Released) {
      ++released;
      EXPECT_EQ(c.point_count, 0u);
    } else {
      live_bytes += c.length;
    }
  }
  EXPECT_GT(released, 0u);
  // The running byte total must drop with each release, or the byte limit would be applied to
  // chunks that are gone.
  EXPECT_EQ(live_bytes, s.state.chunk_bytes);
  for (const auto& p : s.state.points) {
    EXPECT_GE(p.position, grid_origin(word));
    EXPECT_EQ((p.position - grid_origin(word)) % grid_stride(word), 0u);
    EXPECT_GT(s.state.chunks[p.chunk].point_count, 0u);
  }
}

TEST(ScanSampler, StaysWithinItsLimits) {
  ScanSampler s(plain_config());
  for (int i = 0; i < 80; ++i) {
    // At strides up to 65536 every full chunk holds a point, so 80 MiB of files would keep 80 MiB
    // of chunks. The byte limit thus pushes the grid further than the point limit alone, which a
    // stride of 32768 would meet with 2560 points.
    feed_sampler(s, "/d", "m" + std::to_string(i), 1u << 20);
    EXPECT_LE(s.state.points.size(), 4096u);
    EXPECT_LE(s.state.chunk_bytes, 33554432u);
  }
  // The total counts all fed bytes, whatever decimation has dropped.
  EXPECT_EQ(s.eligible_bytes.load(), 80u << 20);
}

TEST(ScanSampler, QueueOrderFollowsTheKeys) {
  ScanSampler s(plain_config());
  feed_sampler(s, "/d", "a", 4096);  // one point at 159
  feed_sampler(s, "/d", "b", 4096);  // one point at 4255
  ASSERT_EQ(s.state.chunks.size(), 2u);
  auto batch = next_chunk_batch(s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0], (ChunkJob{"/d/b", 1, 4096, 0, 4096}));  // the second chunk comes first
  EXPECT_EQ((*batch)[1].chunk, 0u);
  // Handing a chunk out marks it as taken.
  EXPECT_EQ(s.state.chunks[0].status, ChunkStatus::Taken);
}

TEST(ScanSampler, BatchesSkipReleasedChunksAndHoldAtMost32) {
  ScanSampler s(plain_config());
  for (int i = 0; i < 60; ++i) feed_sampler(s, "/d", "f" + std::to_string(i), 4096);
  {
    std::lock_guard lock(s.lock);
    decimate_sample(s, s.state);
  }
  std::size_t live = 0;
  // Of the 60 single-point chunks, halving leaves 30 pending. The released ones must not be handed
  // out, although they were queued earlier.
  for (const auto& c : s.state.chunks) live += c.status == ChunkStatus::Pending;
  std::size_t handed = 0;
  auto first = next_chunk_batch(s);
  ASSERT_TRUE(first);
  EXPECT_LE(first->size(), 32u);
  handed += first->size();
  auto second = next_chunk_batch(s);
  // The sampler is still open, so a call that finds nothing left returns an empty batch, not
  // nullopt.
  ASSERT_TRUE(second);
  handed += second->size();
  EXPECT_EQ(handed, live);
  for (const auto* b : {&*first, &*second}) {
    for (const auto& job : *b) EXPECT_GT(s.state.chunks[job.chunk].point_count, 0u);
  }
}

TEST(ScanSampler, EmptyQueueWaitsAtMostOnce) {
  ScanSampler s(plain_config());
  const auto t0 = std::chrono::steady_clock::now();
  auto batch = next_chunk_batch(s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  // The lower limit leaves some slack under the 100 ms wait, the upper one allows for a slow
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close_sampler(s);
  });
  // The close ends a waiting call, or the next one if the closer comes after a whole wait (on a
  // busy machine it may); until then each call hands an empty batch.
  for (auto b = next_chunk_batch(s); b; b = next_chunk_batch(s)) EXPECT_TRUE(b->empty());
  closer.join();
  // Once closed and drained, the sampler keeps answering nullopt.
  EXPECT_FALSE(next_chunk_batch(s));
}

TEST(ScanSampler, FeedWakesAWaitingBatch) {
  ScanSampler s(plain_config());
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    feed_sampler(s, "/d", "a", 4096);
  });
  auto batch = next_chunk_batch(s);
  feeder.join();
  ASSERT_TRUE(batch);
  if (batch->empty()) batch = next_chunk_batch(s);  // the feed may land after the wait
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 1u);
}

TEST(ScanSampler, SameFilesSameSample) {
  auto run = [] {
    auto s = make_scan_sampler(plain_config());
    auto hook = sampler_hook(s);
    // The files add up to about 43 MiB, more than the limits allow, so the comparison also covers
    // the coins drawn while decimating.
    for (int i = 0; i < 300; ++i) hook("/r", "f" + std::to_string(i), 4096 + 977u * i);
    std::vector<std::uint64_t> order;
    while (auto b = next_chunk_batch(*s)) {
      // This sampler is never closed, so an empty batch has to end the loop; nullopt would not
      // come.
      if (b->empty()) break;
      for (const auto& j : *b) order.push_back(j.chunk);
    }
    // The tuple holds copies, so the results outlive the sampler.
    return std::tuple(s->grid.load(), s->state.points, order);
  };
  const auto a = run();
  const auto b = run();
  EXPECT_EQ(std::get<0>(a), std::get<0>(b));
  EXPECT_EQ(std::get<1>(a), std::get<1>(b));
  EXPECT_EQ(std::get<2>(a), std::get<2>(b));
  EXPECT_FALSE(std::get<2>(a).empty());
}

TEST(ScanSampler, ParallelFeedKeepsTheInvariants) {
  auto s = make_scan_sampler(plain_config());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Which file gets which positions depends on thread timing, so only totals and invariants
      // can be checked, not a fixed sample.
      for (int i = 0; i < 500; ++i) feed_sampler(*s, "/p", std::to_string(t * 1000 + i), 70000);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->files.load(), 2000u);
  EXPECT_EQ(s->eligible_bytes.load(), 2000u * 70000u);
  const std::uint64_t word = s->grid.load();
  std::vector<std::uint32_t> counts(s->state.chunks.size());
  for (const auto& p : s->state.points) {
    EXPECT_EQ((p.position - grid_origin(word)) % grid_stride(word), 0u);
    ++counts[p.chunk];
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Recounting the points per chunk catches an update lost between feeding and decimating;
    // released chunks must come out at 0.
    EXPECT_EQ(counts[i], s->state.chunks[i].point_count);
  }
}

}  // namespace
}  // namespace vortle::estimate
