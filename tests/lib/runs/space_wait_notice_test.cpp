// What a command-line run writes on standard error while it waits for space: the need and the
// free space the window shows, once per wait and again when the need changes.
#include <gtest/gtest.h>

#include "lib/runs/process_run.h"

namespace {

using vortle::app::Json;
using vortle::app::SpaceWaitNotice;

Json payload(const char* phase, std::optional<std::uint64_t> needed = std::nullopt,
             std::optional<std::uint64_t> free = std::nullopt,
             std::optional<std::uint64_t> total = std::nullopt) {
  Json p = {{"phase", phase}};
  p["spaceNeededBytes"] = needed ? Json(*needed) : Json(nullptr);
  p["spaceFreeBytes"] = free ? Json(*free) : Json(nullptr);
  p["spaceTotalBytes"] = total ? Json(*total) : Json(nullptr);
  return p;
}

TEST(SpaceWaitNotice, OneLinePerWaitAndPerChangeOfTheNeed) {
  const std::string w = "Waiting for space: the disk is full. The run carries on by itself once ";
  struct Step {
    Json payload;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {payload("scanning"), std::nullopt},
      {payload("processing"), std::nullopt},
      {payload("waitingForSpace", 12'300'000, 0), w + "12.3 MB is free (0 B free now).\n"},
      {payload("waitingForSpace", 12'300'000, 950), std::nullopt},  // only the free space moved
      {payload("waitingForSpace", 3'400'000'000, 12'000),
       w + "3.40 GB is free (12 KB free now).\n"},
      {payload("processing"), std::nullopt},
      {payload("waitingForSpace", 3'400'000'000, 0), w + "3.40 GB is free (0 B free now).\n"},
      {payload("done"), std::nullopt},
  };
  SpaceWaitNotice notice;
  for (const Step& s : steps) EXPECT_EQ(notice.line_for(s.payload), s.line) << s.payload.dump();
}

TEST(SpaceWaitNotice, ANeedBeyondTheWholeVolumeSaysWaitingWontHelp) {
  SpaceWaitNotice notice;
  EXPECT_EQ(notice.line_for(payload("waitingForSpace", 276'824'064, 0, 50'331'648)),
            "Waiting for space: the disk is full. The next file needs 276.8 MB free, more than "
            "this disk holds (50.3 MB), so waiting won't help.\n");
  // A volume that holds the need, or whose size is unknown: waiting can help.
  EXPECT_EQ(notice.line_for(payload("waitingForSpace", 40'000'000, 0, 50'331'648)),
            "Waiting for space: the disk is full. The run carries on by itself once 40.0 MB is "
            "free (0 B free now).\n");
  EXPECT_EQ(notice.line_for(payload("waitingForSpace", 276'824'064, 0)),
            "Waiting for space: the disk is full. The run carries on by itself once 276.8 MB is "
            "free (0 B free now).\n");
}

TEST(SpaceWaitNotice, BytesAsTheInterfaceShowsThem) {
  using vortle::app::bytes_text;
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
