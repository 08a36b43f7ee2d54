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
  const auto& walked = std::get<WalkedEvent>(events[events.size() - 5]);
  EXPECT_EQ(walked.files, 6u);
  EXPECT_EQ(walked.eligible_bytes, total);
  const auto& l3 = std::get<LevelEvent>(events[events.size() - 4]);
  const auto& l1 = std::get<LevelEvent>(events[events.size() - 2]);
  EXPECT_EQ(l3.level, 3);
  EXPECT_EQ(l1.level, 1);
  EXPECT_EQ(l3.sample_bytes, total);
  EXPECT_GT(l3.saved_bytes, 0u);
  EXPECT_GT(l1.saved_bytes, 0u);
}

// The walk ends while a batch is being tried: the jobs it had not begun are read by the race
// instead, so the final figures are those of a sample that was never tried during the walk.
TEST(ScanEstimate, WalkEndingDuringATrialKeepsTheFigures) {
  TempTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("g" + std::to_string(i) + ".txt");
    tree.write(names.back(), 65536, i % 3 != 0, true);
  }
  const auto fed = [&] {
    auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
    for (const auto& n : names) feed_sampler(*sampler, tree.root(), n, 65536);
    return sampler;
  };
  const auto levels_of = [](const std::vector<EstimateEvent>& events) {
    std::vector<LevelEvent> out;
    for (const auto& e : events) {
      if (auto* l = std::get_if<LevelEvent>(&e)) {
        out.push_back(*l);
        out.back().predicted_seconds = 0;  // measured, not computed
      }
    }
    return out;
  };
  std::atomic<bool> cancel{false};

  auto untried = fed();
  close_sampler(*untried);
  const auto reference = levels_of(run_with(untried, {9}, cancel));
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_EQ(reference[0].sample_bytes, 40u * 65536u);

  auto streaming = fed();
  std::vector<EstimateEvent> events;
  std::thread estimator([&] {
    run_cli_estimate(streaming, {9}, cancel, [&](EstimateEvent e) { events.push_back(e); });
  });
  // Once a batch is out, the walk ends during its trial (on a machine so slow that every trial
  // ended unseen, the run is still compared).
  for (bool out = false, waiting = true; !out && waiting;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard g(streaming->lock);
    waiting = false;
    for (const auto& c : streaming->state.chunks) {
      out |= c.status == ChunkStatus::Taken;
      waiting |= c.status == ChunkStatus::Pending;
    }
  }
  close_sampler(*streaming);
  estimator.join();
  EXPECT_EQ(kinds(events), (std::vector<std::string_view>{"walked", "level", "done"}));
  EXPECT_EQ(levels_of(events), reference);
}

TEST(ScanEstimate, CancelEndsWithCancelled) {
  auto sampler = make_scan_sampler(make_estimate_config(false, std::nullopt));
  std::atomic<bool> cancel{true};
  std::vector<EstimateEvent> events;
  std::thread estimator([&] {
    run_cli_estimate(sampler, {9}, cancel, [&](EstimateEvent e) { events.push_back(e); });
  });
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
  ASSERT_FALSE((*options)[0].candidates.empty());
  EXPECT_EQ(all.front(), (*options)[0].candidates.front());
}

}  // namespace
}  // namespace vortle::estimate
