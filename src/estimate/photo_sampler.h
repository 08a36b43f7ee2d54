// The photo part of an estimate: a size-weighted systematic sample of at most 24 draws over the
// JPEG photos a walk or list offers, kept up to date while the files arrive, then measured with
// the shipped tools (a trial conversion and a trial optimisation per distinct photo) and
// extrapolated to every counted photo.
//
// For the scan sampler: hold one PhotoSampler (make_photo_sampler(config.seed)) when the
// configuration has image tools, offer it every file with sample_photo, and after the walk run
// estimate_photos on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/tools.h"

namespace vortle::estimate {

// One photo that received at least one grid point: its full path and size.
struct PhotoItem {
  std::string path;
  std::uint64_t size = 0;
};

struct PhotoPoint {
  std::uint64_t position = 0;  // a grid position in the stream of counted photo bytes
  std::uint64_t item = 0;      // index into `items`
};

inline constexpr std::uint64_t kPhotoInitialStride = 262144;
inline constexpr std::size_t kMaxPhotoPoints = 24;
inline constexpr std::uint64_t kMaxPointsPerPhoto = 6;

struct PhotoSampler {
  std::mutex lock;  // guards everything below
  std::vector<PhotoItem> items;
  std::vector<PhotoPoint> points;
  std::uint64_t rng_state = 0;
  std::uint64_t stride = kPhotoInitialStride;
  std::uint64_t grid_offset = 0;
  std::uint64_t photo_bytes = 0;
  std::uint64_t photos = 0;
};

// A sampler whose grid origin comes from the estimate's seed.
void init_photo_sampler(PhotoSampler& sampler, std::uint64_t seed);

// Offers one file (its folder, its name, its size); counts and samples it when it is a JPEG
// (extension jpg or jpeg, any case) outside libraries and packages. Any thread.
void sample_photo(PhotoSampler& sampler, std::string_view folder, std::string_view name,
                  std::uint64_t size);

// Halves the grid; lock held.
void decimate_photo_sample(PhotoSampler& sampler);

struct PhotoMeasured {
  std::uint64_t jxl_saved = 0;
  std::uint64_t jpeg_saved = 0;
  double jxl_time = 0;
  double jpeg_time = 0;
};

enum class PhotoField { JxlSaved, JpegSaved, JxlTime, JpegTime };

// Sum over the draws of field(measurement of the draw's photo) / photo size; -0.0 when empty.
// `distinct` is sorted and holds every draw's photo; `measured` runs parallel to it.
double photo_rate_sum(const std::vector<PhotoPoint>& points, PhotoField field,
                      const std::vector<std::uint64_t>& distinct,
                      const std::vector<PhotoMeasured>& measured,
                      const std::vector<PhotoItem>& items);

struct JpegLevelSeconds {
  std::uint8_t level = 0;
  double seconds = 0;
};

struct PhotoEstimate {
  std::vector<JpegLevelSeconds> jpeg_seconds;  // one per requested level, in request order
  std::uint64_t files = 0;
  std::uint64_t photo_bytes = 0;
  std::uint64_t jxl_saved_bytes = 0;
  std::uint64_t jpeg_saved_bytes = 0;
  double jxl_seconds = 0;
};

// Measures the sample's distinct photos on at most six workers and extrapolates; nothing when
// the cancel flag is set once the measurements are over.
std::optional<PhotoEstimate> estimate_photos(PhotoSampler& sampler, const images::ImageTools& tools,
                                             const std::vector<std::uint8_t>& levels,
                                             const std::atomic<bool>& cancel);

// ---- Steps, open for the tests. ----

// The figures from the draws and the measurements of the distinct photos.
PhotoEstimate photo_figures(const std::vector<PhotoPoint>& points,
                            const std::vector<PhotoItem>& items,
                            const std::vector<std::uint64_t>& distinct,
                            const std::vector<PhotoMeasured>& measured, std::uint64_t photos,
                            std::uint64_t photo_bytes, double processors,
                            const std::vector<std::uint8_t>& levels);

// max(2, processors / 3) (2 when unknown), at most the distinct photos and at most 6.
std::size_t photo_worker_count(long online, std::size_t distinct);

// JPEG optimisation time factor of a level: 1 below 4, 2 up to 7, 7 from 8.
double jpeg_level_multiplier(std::uint8_t level);

// Truncates toward zero; negative and NaN give 0, too large saturates.
std::uint64_t saturating_u64(double v);

}  // namespace vortle::estimate
