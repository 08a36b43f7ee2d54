// What a waiting run tells the user: the file's own need, the free space it waits for and what it
// does meanwhile, the same text in the window's payload and on a command line's standard error,
// once per wait and again when the need changes.
#include <gtest/gtest.h>

#include "lib/runs/process_run.h"

namespace {

using vortle::app::Json;
using vortle::app::SpaceWaitNotice;
using vortle::space_gate::kReserveBytes;
using vortle::space_gate::SpaceWait;

// The fields are filled by position, so a reordering of SpaceWait would shift the values here. The
// need goes in twice: once with the reserve added, as the amount at which the run resumes, and
// once alone. For a need of 17'800'000 the expected text below gives 286.2 MB, which makes the
// reserve about 268.4 MB.
SpaceWait wait_for(std::uint64_t need, std::uint64_t free, std::optional<std::uint64_t> total) {
  return SpaceWait{true, need + kReserveBytes, free, total, need};
}

// The text depends on two comparisons with the volume's size. A need above it says waiting won't
// help; a need that fits only without the reserve names no resume amount; otherwise that amount is
// given. An unknown size counts as large enough, and a need equal to the size (41.9 MB on 41.9 MB)
// still counts as fitting.
TEST(SpaceWaitText, WaitingWontHelpOnlyForAFileLargerThanTheVolume) {
  // Ends at "until " because the hopeless case goes on with "it is stopped." alone, while the
  // others put "space is freed or" before it.
  const std::string tries = "tries again by itself every minute at most until ";
  const struct {
    const char* name;
    SpaceWait wait;
    std::string text;
  } cases[] = {
      // A 0.6 MB file on a 64 MB volume: the reserve never fits beside it, the file does.
      {"reserve above the volume", wait_for(600'000, 12'000, 64'000'000),
       "The disk is full. The next file needs 600 KB free (12 KB free now). The run " + tries +
           "space is freed or it is stopped."},
      {"need and reserve fit the volume", wait_for(17'800'000, 0, 1'000'000'000),
       "The disk is full. The next file needs 17.8 MB free; the run carries on by itself once "
       "286.2 MB is free (its need and a reserve; 0 B free now), and " +
           tries + "space is freed or it is stopped."},
      {"volume size unknown", wait_for(17'800'000, 0, std::nullopt),
       "The disk is full. The next file needs 17.8 MB free; the run carries on by itself once "
       "286.2 MB is free (its need and a reserve; 0 B free now), and " +
           tries + "space is freed or it is stopped."},
      {"file above the volume", wait_for(80'000'000, 0, 41'900'000),
       "The disk is full. The next file needs 80.0 MB free, more than this disk holds (41.9 MB), "
       "so waiting won't help: the run " +
           tries + "it is stopped."},
      {"file exactly the volume", wait_for(41'900'000, 0, 41'900'000),
       "The disk is full. The next file needs 41.9 MB free (0 B free now). The run " + tries +
           "space is freed or it is stopped."},
  };
  for (const auto& c : cases) EXPECT_EQ(vortle::app::space_wait_text(c.wait), c.text) << c.name;
}

// A payload as build_progress_payload makes it.
Json payload(const char* phase, std::optional<SpaceWait> w = std::nullopt) {
  Json p = {{"phase", phase}};
  // All three space keys are present in each payload, null when there is no wait.
  p["spaceNeededBytes"] = w ? Json(w->required) : Json(nullptr);
  p["spaceFreeBytes"] = w ? Json(w->free) : Json(nullptr);
  p["spaceWaitText"] = w ? Json(vortle::app::space_wait_text(*w)) : Json(nullptr);
  return p;
}

TEST(SpaceWaitNotice, TheWindowsTextOncePerWaitAndPerChangeOfTheNeed) {
  const SpaceWait small = wait_for(12'300'000, 0, std::nullopt);
  // Same need with 950 bytes free instead of 0: the text itself changes, so a notice that compared
  // texts would wrongly print again.
  SpaceWait small_later = small;
  small_later.free = 950;
  const SpaceWait large = wait_for(3'400'000'000, 12'000, std::nullopt);
  const auto line = [](const SpaceWait& w) {
    return "Waiting for space: " + vortle::app::space_wait_text(w) + "\n";
  };
  struct Step {
    Json payload;
    // Empty when the step must print nothing.
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {payload("scanning"), std::nullopt},
      {payload("processing"), std::nullopt},
      {payload("waitingForSpace", small), line(small)},
      {payload("waitingForSpace", small_later), std::nullopt},  // only the free space moved
      {payload("waitingForSpace", large), line(large)},
      {payload("processing"), std::nullopt},
      {payload("waitingForSpace", large), line(large)},  // a new wait
      {payload("done"), std::nullopt},
  };
  // One object takes all the steps in order, since what it prints depends on the payloads before.
  // The "processing" step between the two large waits is what makes the same need print again.
  SpaceWaitNotice notice;
  for (const Step& s : steps) EXPECT_EQ(notice.line_for(s.payload), s.line) << s.payload.dump();
}

TEST(SpaceWaitNotice, BytesAsTheInterfaceShowsThem) {
  using vortle::app::bytes_text;
  // Units are powers of 1000, with no decimals for KB, one for MB and two for GB. 999'499 is
  // 999.499 KB and rounds down to 999 KB.
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},
                                                         {999, "999 B"},
                                                         {1000, "1 KB"},
                                                         {999'499, "999 KB"},
                                                         {1'000'000, "1.0 MB"},
                                                         {52'400'000, "52.4 MB"},
                                                         {1'250'000'000, "1.25 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(bytes_text(bytes), text) << bytes;
}

}  // namespace
