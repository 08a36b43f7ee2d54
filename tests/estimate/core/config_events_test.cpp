/*
 * Fixed expectations pin the estimate's building blocks: configuration values, number conversion,
 * the random generator, event text, event delivery and the worker pool. Events are turned into
 * compact JSON, and a sink adds a scan id and a running number before passing the text to a send
 * callback. The sink stops at the first terminal event, while its counter is shared and can
 * outlive it. Text is compared byte for byte, so a change of key order or spacing fails here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "estimate/est_core_numbers.h"
#include "estimate/est_core_pool.h"
#include "estimate/estimate_config.h"
#include "estimate/splitmix.h"

namespace vortle::estimate {
namespace {

TEST(EstimateConfig, StandardValuesAndSizeBounds) {
  const EstimateConfig c = make_estimate_config(false, std::nullopt);
  EXPECT_EQ(c.engine_options.level, std::optional<std::uint8_t>(9));
  EXPECT_EQ(c.engine_options.candidates, brimfold::preset_candidates(9));
  EXPECT_EQ(c.engine_options.recompress_policy, 1);
  EXPECT_EQ(make_estimate_config(true, std::nullopt).engine_options.recompress_policy, 2);
  EXPECT_EQ(c.seed, 24301u);
  EXPECT_EQ(c.max_points, 4096u);
  EXPECT_EQ(c.max_sample_bytes, 33554432u);
  EXPECT_EQ(c.race_budget, std::chrono::milliseconds(150));

  brimfold::EngineOptions o = c.engine_options;
  // Both bounds are inclusive: 4096 and 4294967296 pass, one byte less or more does not.
  EXPECT_FALSE(within_size_bounds(o, 4095));
  EXPECT_TRUE(within_size_bounds(o, 4096));
  EXPECT_TRUE(within_size_bounds(o, 4294967296ULL));
  EXPECT_FALSE(within_size_bounds(o, 4294967297ULL));
  o.min_size = 0;  // counts as 1
  EXPECT_FALSE(within_size_bounds(o, 0));
  EXPECT_TRUE(within_size_bounds(o, 1));

  // The length is rounded up to a multiple of 65536 and is at least one such unit, so 65537 gives
  // 2 * 65536 = 131072.
  EXPECT_EQ(sample_chunk_length(65536), 65536u);
  EXPECT_EQ(sample_chunk_length(1), 65536u);
  EXPECT_EQ(sample_chunk_length(65537), 131072u);
}

TEST(EstimateNumbers, RoundingAndSaturation) {
  // Halves round up, not to the even neighbour: 2.5 gives 3. Negative values and NaN give 0.
  EXPECT_EQ(nearest_u64(2.5), 3u);
  EXPECT_EQ(nearest_u64(2.4999), 2u);
  EXPECT_EQ(nearest_u64(-0.5), 0u);
  EXPECT_EQ(nearest_u64(std::nan("")), 0u);
  EXPECT_EQ(sat_u64(1e30), UINT64_MAX);
  // This double is 2^64, one more than the largest 64-bit value. A plain cast of it would be
  // undefined, so the limit has to be tested before converting.
  EXPECT_EQ(sat_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(sat_u64(3.99), 3u);
}

TEST(SplitMix, PublishedSequence) {
  // The generator's reference outputs for seed 0.
  SplitMix64 g(0);
  // Three calls in a row check how the state advances as well as how one output is mixed.
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
}

TEST(EstimateEventJson, CompactFormsInFieldOrder) {
  EXPECT_EQ(estimate_event_json(LevelEvent{9, 100, 7, 1.5, 65536}),
            R"({"kind":"level","level":9,"savedBytes":100,"savedBytesStderr":7,)"
            R"("predictedSeconds":1.5,"sampleBytes":65536})");
  // JSON has no infinity or NaN, so a time that is not finite is written as null.
  EXPECT_EQ(estimate_event_json(LevelEvent{3, 0, 0, std::numeric_limits<double>::infinity(), 0}),
            R"({"kind":"level","level":3,"savedBytes":0,"savedBytesStderr":0,)"
            R"("predictedSeconds":null,"sampleBytes":0})");
  EXPECT_EQ(estimate_event_json(PhotosEvent{2, 300, 40, 5, std::nan(""), {}}),
            R"({"kind":"photos","files":2,"photoBytes":300,"jxlSavedBytes":40,)"
            R"("jpegSavedBytes":5,"jxlSeconds":null,"jpegSeconds":[]})");
  // A whole-valued double is written without a fraction: 2, not 2.0.
  EXPECT_EQ(estimate_event_json(PhotosEvent{1, 2, 3, 4, 0.25, {{3, 0.5}, {255, 2}}}),
            R"({"kind":"photos","files":1,"photoBytes":2,"jxlSavedBytes":3,"jpegSavedBytes":4,)"
            R"("jxlSeconds":0.25,"jpegSeconds":[{"level":3,"seconds":0.5},)"
            R"({"level":255,"seconds":2}]})");
  EXPECT_EQ(estimate_event_json(PartialEvent{7, 1, 2}),
            R"({"kind":"partial","level":7,"savedBytes":1,"eligibleBytes":2})");
  EXPECT_EQ(estimate_event_json(WalkedEvent{5, 6}),
            R"({"kind":"walked","files":5,"eligibleBytes":6})");
  EXPECT_EQ(estimate_event_json(DoneEvent{}), R"({"kind":"done"})");
  EXPECT_EQ(estimate_event_json(CancelledEvent{}), R"({"kind":"cancelled"})");
  EXPECT_EQ(estimate_event_json(ErrorEvent{std::string("a\"b\\c\nd\x01\x1f\té\x7f", 13)}),
            "{\"kind\":\"error\",\"message\":\"a\\\"b\\\\c\\nd\\u0001\\u001f\\té\x7f\"}");
  EXPECT_EQ(scan_estimate_event_json({"s-1", 4, DoneEvent{}}),
            R"({"scanId":"s-1","seq":4,"kind":"done"})");
}

// Each value takes the shortest text that reads back as the same double, so 1e-07 wins over
// 0.0000001. The function appends, which lets one string collect all three.
TEST(EstimateEventJson, ShortestDoubles) {
  std::string out;
  write_json_double(out, 0.1);
  out += ' ';
  write_json_double(out, 1e-7);
  out += ' ';
  write_json_double(out, 123456789.125);
  EXPECT_EQ(out, "0.1 1e-07 123456789.125");
}

TEST(EstimateEvents, ErrorsBecomeTerminalRecords) {
  // A cancellation becomes its own kind of record, without a message; other failures keep their
  // text in an error record.
  EXPECT_TRUE(std::holds_alternative<CancelledEvent>(event_for_error(estimate_cancelled())));
  const EstimateEvent e = event_for_error({EstimateError::Kind::InvalidInput, "no race level 11"});
  ASSERT_TRUE(std::holds_alternative<ErrorEvent>(e));
  EXPECT_EQ(std::get<ErrorEvent>(e).message, "no race level 11");
  EXPECT_EQ(estimate_cancelled().message, "estimate cancelled");
  EXPECT_TRUE(is_terminal_event(DoneEvent{}));
  EXPECT_FALSE(is_terminal_event(WalkedEvent{}));
}

TEST(EstimateSink, NumbersEventsAndDropsEverythingAfterTheTerminalOne) {
  std::vector<std::string> sent;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  EstimateSink sink(counter, [&](const std::string& s) {
    sent.push_back(s);
    return false;  // a failed send changes nothing
  });
  // It starts as true so that the first, non-terminal event visibly resets it.
  bool last_done = true;
  emit_scan_estimate_event(last_done, sink, "a", PartialEvent{9, 1, 2});
  EXPECT_FALSE(last_done);
  emit_scan_estimate_event(last_done, sink, "a", DoneEvent{});
  EXPECT_TRUE(last_done);
  emit_estimate_scan_event(last_done, sink, "a", WalkedEvent{1, 1});
  EXPECT_FALSE(last_done);  // overwritten even though the event is dropped
  emit_scan_estimate_event(last_done, sink, "a", DoneEvent{});
  // The stream already ended with done, so closing sends nothing and reports false.
  EXPECT_FALSE(close_estimate_stream(sink, "a"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"scanId":"a","seq":1,"kind":"partial","level":9,"savedBytes":1,)"
                     R"("eligibleBytes":2})");
  EXPECT_EQ(sent[1], R"({"scanId":"a","seq":2,"kind":"done"})");
  // Dropped events take no number: five calls were made after the sink was built, but only two
  // numbers were used.
  EXPECT_EQ(counter->load(), 2u);

  // A counter kept with the scan continues through a later estimate; an unterminated stream is
  // closed with the fixed error.
  EstimateSink later(counter, [&](const std::string& s) {
    sent.push_back(s);
    return true;
  });
  emit_estimate_scan_event(last_done, later, "a", WalkedEvent{1, 1});
  // The walked event took number 3, so the closing error gets 4. That error is itself terminal,
  // which is why the second close returns false.
  EXPECT_TRUE(close_estimate_stream(later, "a"));
  EXPECT_FALSE(close_estimate_stream(later, "a"));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(
      sent[3],
      R"({"scanId":"a","seq":4,"kind":"error","message":"The estimate stopped unexpectedly."})");
}

TEST(EstimateEvents, PlainFormGoesToTheChannel) {
  std::string got;
  // This path adds no scan id or sequence number.
  EXPECT_TRUE(serialize_estimate_event(
      [&](const std::string& s) {
        got = s;
        return true;
      },
      WalkedEvent{0, 0}));
  EXPECT_EQ(got, R"({"kind":"walked","files":0,"eligibleBytes":0})");
}

TEST(EstimatePool, SizeRule) {
  // The size is half the online processors, rounded down, but at least 2: 7 gives 3, while 5 gives
  // 2. Zero and negative counts also fall to that minimum.
  const std::pair<long, std::size_t> cases[] = {{-1, 2}, {0, 2}, {1, 2}, {4, 2},
                                                {5, 2},  {6, 3}, {7, 3}, {16, 8}};
  for (auto [online, threads] : cases) EXPECT_EQ(estimate_pool_size_for(online), threads) << online;
  EXPECT_EQ(estimate_thread_name(3), "estimate-3");
}

TEST(EstimatePool, RunsWorkInsideTheDedicatedPool) {
  std::size_t seen = 0;
  // The result is read right after the call, so run_in_estimate_pool must not return before the
  // work is done. An exception thrown inside likewise has to reach the caller.
  run_in_estimate_pool([&] { seen = calling_pool_threads(); });
  EXPECT_EQ(seen, estimate_pool_threads());
  EXPECT_THROW(run_in_estimate_pool([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(EstimatePool, PartsVisitEveryItemOnceWithAScratchPerThread) {
  const std::vector<std::size_t> lengths = {3, 9, 1, 9, 0, 5};
  const std::vector<std::size_t> order =
      longest_first(lengths.size(), [&](std::size_t i) { return lengths[i]; });
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 5, 0, 2, 4}));  // ties keep their order
  EXPECT_TRUE(longest_first(0, [](std::size_t) { return 0; }).empty());

  // Many more items than threads: each item once, and no more scratches than the pool's threads.
  std::vector<std::size_t> items(5000);
  // The items are the indices in reverse, so an item's value differs from its place and the test
  // notices if the place is passed instead.
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = items.size() - 1 - i;
  // Several pool threads write here, so the counters are atomic and a double visit cannot be lost.
  std::vector<std::atomic<int>> visits(items.size());
  std::atomic<std::size_t> fresh_scratches{0};
  run_in_estimate_pool([&] {
    for_each_in_parts(items, [&](brimfold::CodecScratch& scratch, std::size_t i) {
      visits[i].fetch_add(1);
      // The mark stays in the scratch, so later items handled with the same one are not counted
      // again.
      if (scratch.lz4.empty()) {  // a scratch not seen before: mark it
        scratch.lz4.push_back(1);
        fresh_scratches.fetch_add(1);
      }
    });
  });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
  EXPECT_GE(fresh_scratches.load(), 1u);
  EXPECT_LE(fresh_scratches.load(), estimate_pool_threads());
}

}  // namespace
}  // namespace vortle::estimate
