/*
 * Pins the values the engine's record types give out: candidate lists and defaults by level,
 * algorithm names, outcome codes, progress counts and error texts. Expected values are written as
 * literals and not computed by the code under test, so a change to a preset, a number or a wording
 * shows up here. The tests share no state and need no order; each builds its own options, trackers
 * and errors, and none of them touches a file.
 */
#include "brimfold/src/records.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "brimfold/src/error.h"

namespace vortle::brimfold {
namespace {

using A = Algorithm;

TEST(Presets, EveryLevelHasItsExactListAndLevelsAboveTenHaveNone) {
  // The row index is the level, and comparing vectors checks order as well as content: level 3
  // must give vemra_lzbitmap(0) first and zlib(7) second.
  const std::vector<std::vector<A>> expected = {
      {A::vemra_lzbitmap(-2)},
      {A::zlib(2)},
      {A::zlib(6)},
      {A::vemra_lzbitmap(0), A::zlib(7)},
      {A::vemra_lzbitmap(3), A::zlib(8)},
      {A::vemra_lzbitmap(4), A::vemra_lzfse(1), A::zlib(9)},
      {A::vemra_lzbitmap(3), A::zlib(10)},
      {A::vemra_lzbitmap(5), A::vemra_lzfse(5), A::zlib(8)},
      {A::vemra_lzbitmap(0), A::vemra_lzfse(6), A::zlib(10)},
      {A::vemra_lzbitmap(6), A::vemra_lzfse(10)},
      {A::vemra_lzbitmap(10), A::vemra_lzfse(10), A::zlib(12)},
  };
  // The base lists only stored(), which no level has, so a result that kept the base's candidates
  // would fail at every level.
  EngineOptions base;
  base.excluded_extensions = {"jpg"};
  base.candidates = {A::stored()};
  for (std::uint8_t level = 0; level <= 10; ++level) {
    auto o = level_candidates(base, level);
    ASSERT_TRUE(o.has_value()) << int(level);
    EXPECT_EQ(o->candidates, expected[level]) << int(level);
    EXPECT_EQ(o->level, level);
    EXPECT_EQ(o->excluded_extensions, base.excluded_extensions);  // other fields kept
  }
  // Eleven is the first level past the table and 255 the largest a byte holds. Both are refused
  // here, whereas level_options clamps.
  EXPECT_FALSE(level_candidates(base, 11).has_value());
  EXPECT_FALSE(level_candidates(base, 255).has_value());
}

TEST(Presets, LevelOptionsDefaultsAndClamping) {
  const EngineOptions o = level_options(9, false);
  EXPECT_FALSE(o.min_size.has_value());
  EXPECT_EQ(o.level, 9);
  EXPECT_TRUE(o.excluded_extensions.empty());
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma into
  // two macro arguments.
  EXPECT_EQ(o.min_age, (Duration{900, 0}));
  EXPECT_EQ(o.ratio, 1.0);
  EXPECT_EQ(o.probe_span, 0x500000u);
  // This is 2^32, one more than 32 bits can hold, so the field must be wider than that.
  EXPECT_EQ(o.max_size, 0x100000000ULL);
  EXPECT_TRUE(o.verify);
  EXPECT_TRUE(o.check_open_files);
  EXPECT_TRUE(o.clone_aware);
  EXPECT_EQ(o.recompress_policy, 1);
  EXPECT_EQ(level_options(9, true).recompress_policy, 2);
  // Level 200 is clamped to 10, whose row in the preset table has three candidates.
  EXPECT_EQ(level_options(200, false), level_options(10, false));
  EXPECT_EQ(level_options(200, false).candidates.size(), 3u);
}

TEST(AlgorithmText, FormsAndParsing) {
  const std::vector<std::pair<A, std::string>> cases = {
      {A::zlib(9), "Zlib(9)"},
      {A::zlib(12), "Zlib(12)"},
      {A::lzfse(), "Lzfse"},
      {A::lzvn(), "Lzvn"},
      {A::lzbitmap(), "Lzbitmap"},
      {A::vemra_lzfse(10), "VemraLzfse(10)"},
      {A::lz4(), "Lz4"},
      {A::vemra_lzvn(-5), "VemraLzvn(-5)"},
      {A::vemra_lzbitmap(-2), "VemraLzbitmap(-2)"},
      {A::vemra_lz4(3), "VemraLz4(3)"},
      {A::stored(), "Stored"},
  };
  // Each pair is checked in both directions, so a text that is printed must parse back to an equal
  // value, negative levels included.
  for (const auto& [a, text] : cases) {
    EXPECT_EQ(to_string(a), text);
    EXPECT_EQ(parse_algorithm(text), a) << text;
  }
  // A level must be present exactly where the form takes one and must fit its range: Zlib refuses
  // 256 and -1, though VemraLzvn takes -5. Case and the closing parenthesis count too.
  for (const char* bad : {"", "Zlib", "Zlib()", "Zlib(256)", "Zlib(-1)", "Stored(1)", "Lz4(2)",
                          "zlib(9)", "VemraLzfse(1", "VemraLzfse(x)", "Nope"}) {
    EXPECT_FALSE(parse_algorithm(bad).has_value()) << bad;
  }
  EXPECT_EQ(A::zlib(9).tag_byte(), 0);
  EXPECT_EQ(A::stored().tag_byte(), 9);
  // Equality covers the level and not just the kind of algorithm.
  EXPECT_NE(A::zlib(9), A::zlib(8));
}

TEST(Outcomes, CodesReasonsAndTexts) {
  EXPECT_EQ(EngineOutcome(EngineOutcome::Done{A::vemra_lzbitmap(6), 10, 5}).code(), 7);
  EXPECT_EQ(EngineOutcome(EngineOutcome::Skipped{SkipReason::InUse}).code(), 10);
  EXPECT_EQ(EngineOutcome(EngineOutcome::NotWorthwhile{3}).code(), 11);
  EXPECT_EQ(EngineOutcome(EngineOutcome::Cancelled{}).code(), 12);

  const char* texts[] = {"alreadyCompressed", "notWorthwhile", "skipped",     "cantPreserveGroup",
                         "cantPreserveOwner", "inUse",         "notPermitted"};
  // The index is cast to the enum, so the texts must stand in the order of the enumerators'
  // values, 0 to 6.
  for (int i = 0; i < 7; ++i) {
    const auto r = static_cast<UnchangedReason>(i);
    EXPECT_EQ(to_text(r), texts[i]);
    EXPECT_EQ(parse_unchanged_reason(texts[i]), r);
  }
  EXPECT_EQ(unchanged_reason_for(SkipReason::AlreadyCompressed),
            UnchangedReason::AlreadyCompressed);
  EXPECT_EQ(unchanged_reason_for(SkipReason::GroupNotPreserved),
            UnchangedReason::CantPreserveGroup);
  EXPECT_EQ(unchanged_reason_for(SkipReason::InUse), UnchangedReason::InUse);
  // Changed and Symlink have no reason of their own and fall back to the general Skipped.
  EXPECT_EQ(unchanged_reason_for(SkipReason::Changed), UnchangedReason::Skipped);
  EXPECT_EQ(unchanged_reason_for(SkipReason::Symlink), UnchangedReason::Skipped);
}

TEST(Progress, TrackerAddsOnlyWithARecordAndTopsUp) {
  // Without a record both calls leave the tracker's own count at zero, and it never reads as
  // cancelled.
  ProgressTracker none;
  none.add(10);
  none.top_up(100);
  EXPECT_EQ(none.reported.load(), 0u);
  EXPECT_FALSE(none.cancelled());

  FileProgress p;
  // The record starts at 5 and add brings it to 15. Topping up to 8 is below the 10 reported, so
  // nothing moves; topping up to 30 adds the missing 20, which gives 35.
  p.bytes_done = 5;  // other operations' bytes stay
  ProgressTracker t(&p);
  t.add(10);
  t.top_up(8);  // never takes back
  EXPECT_EQ(t.reported.load(), 10u);
  t.top_up(30);
  EXPECT_EQ(t.reported.load(), 30u);
  EXPECT_EQ(p.bytes_done.load(), 35u);
  // The flag is set after the tracker was built, so the tracker must read it from the record at
  // each call.
  p.cancelled = true;
  EXPECT_TRUE(t.cancelled());
}

TEST(IoErrors, SystemTextPayloadsAndNoSpace) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.raw_os_error(), ENOENT);
  EXPECT_EQ(IoError::from_errno(EACCES).kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::from_errno(EEXIST).kind(), IoErrorKind::AlreadyExists);

  EXPECT_TRUE(IoError::from_errno(ENOSPC).is_no_space());
  EXPECT_EQ(IoError::from_errno(ENOSPC).kind(), IoErrorKind::StorageFull);
  // A full quota counts as no space although its kind differs from StorageFull, so callers should
  // ask is_no_space and not compare kinds.
  EXPECT_TRUE(IoError::from_errno(EDQUOT).is_no_space());
  EXPECT_EQ(IoError::from_errno(EDQUOT).kind(), IoErrorKind::QuotaExceeded);
  EXPECT_FALSE(IoError::from_errno(EIO).is_no_space());
  // The kind alone is enough here, as this error carries no errno.
  EXPECT_TRUE(IoError::message(IoErrorKind::StorageFull, "full").is_no_space());

  const IoError v = IoError::payload(VerifyMismatch{A::zlib(9)});
  EXPECT_EQ(v.kind(), IoErrorKind::InvalidData);
  ASSERT_NE(v.payload_if<VerifyMismatch>(), nullptr);
  EXPECT_EQ(v.payload_if<VerifyMismatch>()->algo, A::zlib(9));
  // A payload is found only by its own type; asking for another gives null.
  EXPECT_EQ(v.payload_if<GroupNotRestorable>(), nullptr);
  EXPECT_FALSE(v.raw_os_error().has_value());
  EXPECT_EQ(v.to_string(),
            "paranoid verification failed: Zlib(9) output didn't read back as the original - "
            "staged file discarded");
  EXPECT_EQ(v.debug(), "VerifyMismatch { algo: Zlib(9) }");

  const IoError big = IoError::payload(ResourceForkTooLarge{});
  EXPECT_EQ(big.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(big.to_string(), "resource fork exceeds 4GiB - decmpfs chunk table offsets are 32-bit");
  const IoError grp = IoError::payload(GroupNotRestorable{});
  EXPECT_EQ(grp.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(grp.to_string(),
            "the file's group can't be set on a staged copy: the caller isn't a member of it");
  EXPECT_EQ(grp.debug(), "GroupNotRestorable");
}

}  // namespace
}  // namespace vortle::brimfold
