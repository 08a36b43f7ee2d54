/*
 * Checks how JPEG photos are drawn during a scan and how the draws become predicted savings and
 * times. Photos are laid end to end by size, and a point falls wherever a regular grid hits that
 * line, so larger photos are drawn more often. The first tests feed sample_photo and inspect the
 * grid; the later ones pass hand-made points and measurements to photo_figures, then cover the
 * worker count, number conversion and an estimate with no draws.
 */
#include "estimate/photo_sampler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vortle::estimate {
namespace {

// Counts points lying a whole number of strides from grid_offset. Comparing it with points.size()
// shows whether a point from a finer grid was left behind.
std::uint64_t on_grid_count(const PhotoSampler& s) {
  std::uint64_t n = 0;
  for (const auto& p : s.points) n += (p.position - s.grid_offset) % s.stride == 0;
  return n;
}

TEST(PhotoSampler, CountsOnlyJpegPhotosOutsideLibraries) {
  PhotoSampler s;
  init_photo_sampler(s, 24301);
  EXPECT_LT(s.grid_offset, kPhotoInitialStride);
  // A bare extension is not a photo name, and the extension must match to its end.
  const char* skipped[] = {".jpg", "a.jpg.bak", "a.png", "a.jpe", "a.jpg2"};
  for (const char* name : skipped) sample_photo(s, "/Users/me/Pictures", name, 1000);
  sample_photo(s, "/Users/me/Pictures", "empty.jpg", 0);
  sample_photo(s, "/Users/me/Library/Caches", "a.jpg", 1000);
  sample_photo(s, "/Users/me/P.photoslibrary/x", "a.jpg", 1000);
  EXPECT_EQ(s.photos, 0u);
  // Letter case does not matter, and neither does a trailing slash on the folder.
  sample_photo(s, "/Users/me/Pictures", "A.JPG", 1000);
  sample_photo(s, "/Users/me/Pictures/", "b.Jpeg", 500);
  EXPECT_EQ(s.photos, 2u);
  EXPECT_EQ(s.photo_bytes, 1500u);
}

TEST(PhotoSampler, LargePhotoHalvesTheGridBeforeItsPointsAreAdded) {
  PhotoSampler s;
  init_photo_sampler(s, 24301);
  // 10 MiB is exactly five strides of 2 MiB, so five points fall in it wherever the grid starts
  // below one stride.
  sample_photo(s, "/d", "big.jpg", 10485760);
  EXPECT_EQ(s.stride, 2u * 1024 * 1024);
  ASSERT_EQ(s.points.size(), 5u);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].path, "/d/big.jpg");
  EXPECT_EQ(on_grid_count(s), 5u);
}

// The 200 photos add up to 79,900,000 bytes, so the grid has to coarsen along the way. The checks
// run after each photo because a broken state could be hidden by a later thinning.
TEST(PhotoSampler, StaysAtMost24PointsOnItsGrid) {
  PhotoSampler s;
  init_photo_sampler(s, 24301);
  for (int i = 0; i < 200; ++i) {
    sample_photo(s, "/d", "p" + std::to_string(i) + ".jpg", 300000 + 1000 * i);
    ASSERT_LE(s.points.size(), kMaxPhotoPoints);
    ASSERT_LT(s.grid_offset, s.stride);
    ASSERT_EQ(on_grid_count(s), s.points.size());
    for (std::size_t k = 1; k < s.points.size(); ++k) {
      ASSERT_LT(s.points[k - 1].position, s.points[k].position);  // order kept
    }
  }
  for (const auto& p : s.points) {
    // Points refer to items by index, which must remain valid after others have been dropped.
    const auto& item = s.items[p.item];
    EXPECT_GT(item.size, 0u);
  }
}

TEST(PhotoSampler, FiguresWithoutDrawsAndWithDraws) {
  // No photo at all.
  PhotoEstimate none = photo_figures({}, {}, {}, {}, 0, 0, 4, {3, 7, 9});
  EXPECT_EQ(none.jxl_saved_bytes, 0u);
  EXPECT_EQ(none.jpeg_saved_bytes, 0u);
  ASSERT_EQ(none.jpeg_seconds.size(), 3u);
  EXPECT_EQ(none.jpeg_seconds[2].seconds, 0.0);
  // Photos counted but none drawn: the prior ratios alone.
  PhotoEstimate prior = photo_figures({}, {}, {}, {}, 3, 1000000, 4, {});
  // The prior counts as two draws sharing a saved ratio of 0.4, and 5% is taken off: 0.4 / 2 * 1e6
  // * 0.95 is about 190,000 bytes.
  EXPECT_EQ(prior.jxl_saved_bytes, static_cast<std::uint64_t>(0.4 / 2 * 1e6 * 0.95));
  EXPECT_EQ(prior.jpeg_saved_bytes, static_cast<std::uint64_t>(0.08 / 2 * 1e6 * 0.95));
  EXPECT_EQ(prior.jxl_seconds, 0.0);
  EXPECT_TRUE(prior.jpeg_seconds.empty());
  // Two draws of one photo and one of another.
  std::vector<PhotoItem> items{{"/a.jpg", 1000}, {"/b.jpg", 2000}};
  std::vector<PhotoPoint> points{{10, 0}, {20, 1}, {30, 0}};
  // `distinct` names the measured items, and `m` runs parallel to it. The photo drawn twice is
  // measured once but counts twice: 0.3 + 0.2 + 0.3 = 0.8.
  std::vector<std::uint64_t> distinct{0, 1};
  std::vector<PhotoMeasured> m{{300, 100, 0.5, 0.1}, {400, 0, 1.0, 0.2}};
  const double jxl_rate = 300.0 / 1000 + 400.0 / 2000 + 300.0 / 1000;
  EXPECT_DOUBLE_EQ(photo_rate_sum(points, PhotoField::JxlSaved, distinct, m, items), jxl_rate);
  // An empty sum is negative zero, which an equality check against 0.0 could not tell from
  // positive zero.
  EXPECT_TRUE(std::signbit(photo_rate_sum({}, PhotoField::JxlSaved, distinct, m, items)));
  PhotoEstimate e = photo_figures(points, items, distinct, m, 2, 3000, 2, {3, 5, 8});
  // Three draws plus the prior's two make the divisor 5: (0.8 + 0.4) / 5 * 3000 * 0.95 = 684.
  EXPECT_EQ(e.jxl_saved_bytes, static_cast<std::uint64_t>((jxl_rate + 0.4) / 5 * 3000 * 0.95));
  // Times use no prior: the mean over three draws, scaled to 3000 bytes and halved, is 0.15 s.
  // Levels 3, 5 and 8 then take 1, 2 and 7 times that.
  const double jpeg_base = (0.1 / 1000 + 0.2 / 2000 + 0.1 / 1000) * 3000 / 3 / 2;
  ASSERT_EQ(e.jpeg_seconds.size(), 3u);
  EXPECT_DOUBLE_EQ(e.jpeg_seconds[0].seconds, jpeg_base);
  EXPECT_DOUBLE_EQ(e.jpeg_seconds[1].seconds, jpeg_base * 2);
  EXPECT_DOUBLE_EQ(e.jpeg_seconds[2].seconds, jpeg_base * 7);
  EXPECT_EQ(e.files, 2u);
  EXPECT_EQ(e.photo_bytes, 3000u);
}

// The results fit a third of the first argument, held between 2 and 6 and then capped by the
// second: 12 gives 4, 64 gives 6, and no work gives no workers.
TEST(PhotoSampler, WorkerCountAndSaturation) {
  EXPECT_EQ(photo_worker_count(4, 24), 2u);
  EXPECT_EQ(photo_worker_count(12, 24), 4u);
  EXPECT_EQ(photo_worker_count(18, 24), 6u);
  EXPECT_EQ(photo_worker_count(64, 24), 6u);
  EXPECT_EQ(photo_worker_count(64, 2), 2u);
  EXPECT_EQ(photo_worker_count(-1, 24), 2u);
  EXPECT_EQ(photo_worker_count(8, 0), 0u);
  // Converting a negative, NaN or oversized double straight to an unsigned integer is undefined in
  // C++, so such values are pinned to 0 or the maximum. Fractions are cut off, not rounded.
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(NAN), 0u);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_u64(2.9), 2u);
}

// The tool paths do not exist, so success shows that neither tool was needed. A cancelled call
// returns no value even with nothing to measure.
TEST(PhotoSampler, EstimateWithNoDrawsStartsNoWorker) {
  PhotoSampler s;
  init_photo_sampler(s, 24301);
  std::atomic<bool> cancel{false};
  auto e = estimate_photos(s, images::ImageTools{"/nonexistent/cjxl", "/nonexistent/jpegtran"}, {9},
                           cancel);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->files, 0u);
  cancel = true;
  EXPECT_FALSE(estimate_photos(s, images::ImageTools{}, {9}, cancel).has_value());
}

}  // namespace
}  // namespace vortle::estimate
