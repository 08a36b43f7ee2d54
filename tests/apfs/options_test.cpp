/*
 * Checks that the application's options for a level equal the engine's own, for low, high and
 * out-of-pattern levels and both flag values.
 */
#include "apfs/options.h"

#include <gtest/gtest.h>

namespace vortle::apfs {
namespace {

TEST(OptionsForLevel, AreTheEngineDefaultsOfThePreset) {
  for (int level : {0, 3, 7, 9, 10, 42}) {
    for (bool re : {false, true}) {
      EXPECT_EQ(options_for_level(level, re), brimfold::level_options(level, re));
    }
  }
  EXPECT_EQ(options_for_level(3, false).candidates.size(), 2u);
  EXPECT_EQ(options_for_level(3, true).recompress_policy, 2);
}

}  // namespace
}  // namespace vortle::apfs
