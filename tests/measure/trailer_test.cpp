/*
 * Writes two small files and checks that the extension "jpg" is found only in the one ending in 16
 * bytes of the marker built for it; plain filler and a missing path both give nullopt.
 */
#include "measure/trailer.h"

#include <gtest/gtest.h>

#include "images/fixtures.h"

namespace {

TEST(ConvertedImages, RecognisedByTheirTrailer) {
  fixtures::TempDir dir;
  const auto t = vortle::images::build_extension_marker("jpg");
  fixtures::write_file(dir / "a.jxl",
                       "data" + std::string(reinterpret_cast<const char*>(t.data()), 16));
  fixtures::write_file(dir / "b.jxl", std::string(40, '\x01'));
  EXPECT_EQ(vortle::measure::converted_image_extension(dir / "a.jxl"), "jpg");
  EXPECT_EQ(vortle::measure::converted_image_extension(dir / "b.jxl"), std::nullopt);
  EXPECT_EQ(vortle::measure::converted_image_extension(dir / "none.jxl"), std::nullopt);
}

}  // namespace
