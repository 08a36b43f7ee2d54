/*
 * The estimate run is driven from outside: a sampler is built, fed file sizes and closed, while
 * run_cli_estimate reads it and hands each event to a callback that appends to a vector. The tests
 * then compare that vector with the expected record sequence. Where the run has its own thread,
 * that thread alone touches the vector until join, so the checks come after it. Closing the
 * sampler is what tells a run that the walk is over.
 */
#include "estimate/scan_estimate.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli_fixture.h"

namespace vortle::estimate {
namespace {

using testing::TempTree;

std::vector<EstimateEvent> run_with(const std::shared_ptr<ScanSampler>& sampler,
                                    const std::vector<std::uint8_t>& levels,
                                    const std::atomic<bool>& cancel) {
  std::vector<EstimateEvent> events;
  run_cli_estimate(sampler, levels, cancel, [&](EstimateEvent e) { events.push_back(e); });
  return events;
}

// Partial records depend on how feeding and estimating interleave, so they are left out and the
// remaining order can be compared exactly.
std::vector<std::string_view> kinds(const std::vector<EstimateEvent>& events) {
  std::vector<std::string_view> k;
  for (const auto& e : events) {
    if (!std::holds_alternative<PartialEvent>(e)) k.push_back(event_kind_name(e));
  }
  return k;
}

TEST(ScanEstimate, LevelAboveTenIsTheOnlyRecord) {
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  close_sampler(*sampler);
  std::atomic<bool> cancel{false};
  // Level 3 is valid and comes first, yet neither it nor the walk leaves a record: the levels are
  // checked before anything is emitted.
  auto events = run_with(sampler, {3, 11}, cancel);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EstimateEvent(ErrorEvent{"no race level 11"}));
}

TEST(ScanEstimate, NoLevelsStillWalksAndEnds) {
  TempTree tree;
  tree.write("f.txt", 20000);
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  feed_sampler(*sampler, tree.root(), "f.txt", 20000);
  close_sampler(*sampler);
  std::atomic<bool> cancel{false};
  auto events = run_with(sampler, {}, cancel);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], EstimateEvent(WalkedEvent{1, 20000}));
  EXPECT_EQ(events[1], EstimateEvent(DoneEvent{}));
}

TEST(ScanEstimate, StreamsWhileTheWalkFeedsThenRacesEachLevel) {
  TempTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    tree.write(names.back(), 30000 + 1000 * i, i % 2 == 0, true);
  }
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  std::atomic<bool> cancel{false};
  std::vector<EstimateEvent> events;
  std::thread estimator([&] {
    // Level 3 is given twice and must be raced twice, because repeated levels are not merged in
    // the output.
    run_cli_estimate(sampler, {3, 3, 1}, cancel, [&](EstimateEvent e) { events.push_back(e); });
  });
  std::uint64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    feed_sampler(*sampler, tree.root(), names[i], 30000 + 1000 * i);
    total += 30000 + 1000 * i;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  close_sampler(*sampler);
  estimator.join();
  EXPECT_EQ(kinds(events),
            (std::vector<std::string_view>{"walked", "level", "level", "level", "done"}));
  std::uint64_t last_eligible = 0;
  for (const auto& e : events) {
    if (auto* p = std::get_if<PartialEvent>(&e)) {
      EXPECT_GE(p->eligible_bytes, last_eligible);  // never decreasing
      last_eligible = p->eligible_bytes;
    }
  }
  // Counting from the end skips the partials, whose number varies. It also requires that none
  // follows the walked record, since std::get throws on another alternative.
  const auto& walked = std::get<WalkedEvent>(events[events.size() - 5]);
  EXPECT_EQ(walked.files, 6u);
  EXPECT_EQ(walked.eligible_bytes, total);
  const auto& l3 = std::get<LevelEvent>(events[events.size() - 4]);
  const auto& l1 = std::get<LevelEvent>(events[events.size() - 2]);
  EXPECT_EQ(l3.level, 3);
  EXPECT_EQ(l1.level, 1);
  // Each file is longer than the 4096-byte grid step and shorter than one 65536-byte chunk, so one
  // chunk covers it whole and the sample equals all 195000 bytes.
  EXPECT_EQ(l3.sample_bytes, total);
  EXPECT_GT(l3.saved_bytes, 0u);
  EXPECT_GT(l1.saved_bytes, 0u);
}

TEST(ScanEstimate, CancelEndsWithCancelled) {
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  std::atomic<bool> cancel{true};
  std::vector<EstimateEvent> events;
  std::thread estimator([&] {
    run_cli_estimate(sampler, {9}, cancel, [&](EstimateEvent e) { events.push_back(e); });
  });
  // The sampler is still open here, so the run can end only through the flag.
  estimator.join();  // the first (empty) batch after at most 100 ms sees the flag
  close_sampler(*sampler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], EstimateEvent(CancelledEvent{}));
}

TEST(ScanEstimate, UnionKeepsFirstAppearance) {
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  auto options = level_race_options({9, 3, 9}, *sampler);
  ASSERT_TRUE(options);
  auto all = union_algorithms(*options);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i] == all[j]);
  }
  // Calling front() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE((*options)[0].candidates.empty());
  EXPECT_EQ(all.front(), (*options)[0].candidates.front());
}

}  // namespace
}  // namespace vortle::estimate
