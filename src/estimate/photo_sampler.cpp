/*
 * Estimates what converting the JPEG photos would save, and how long it would take, from a sample
 * of them. The photos are laid end to end on one line of bytes, and a regular grid of points with
 * a random offset picks the sample, so a photo's chance grows with its size. init_photo_sampler
 * sets the grid, sample_photo adds photos and thins the grid when there are too many points, and
 * estimate_photos measures the picked photos and scales the mean rate per byte to the whole line.
 * The sampler's lock guards the grid, items and totals.
 */
#include "estimate/photo_sampler.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "images/library_package.h"
#include "photos/photo_measure.h"

namespace vortle::estimate {
namespace {

// The amount SplitMix64 adds to its state per draw.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64's output function without its last xor-shift, which leaves the bits used here alone.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The omitted step, z ^ (z >> 31), keeps the top 31 bits as they are, and the callers take the
  // top 18 or the top one. A use of lower bits would need that step.
  return z;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_jpeg_photo_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return false;
  }
  const std::string_view ext = images::folder_name_extension(name);
  return ascii_iequal(ext, "jpg") || ascii_iequal(ext, "jpeg");
}

// Smallest offset + k * stride that is not below `start`. With offset 5, stride 8 and start 20,
// steps is (15 + 7) / 8 = 2 and the result 21. The early return keeps start - offset from
// wrapping.
std::uint64_t first_grid_position(std::uint64_t offset, std::uint64_t stride, std::uint64_t start) {
  if (offset >= start) return offset;
  const std::uint64_t steps = (start - offset + stride - 1) / stride;
  return offset + steps * stride;
}

std::string path_in_folder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

long online_processors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace

void init_photo_sampler(PhotoSampler& s, std::uint64_t seed) {
  std::lock_guard g(s.lock);
  // The seed fixes the offset and all later thinning, so the same photos in the same order give
  // the same sample.
  s.rng_state = (seed ^ 0x94070500ull) + kGolden;
  s.grid_offset = mix(s.rng_state) >> 46;
  s.stride = kPhotoInitialStride;
  s.items.clear();
  s.points.clear();
  s.photo_bytes = 0;
  s.photos = 0;
}

// Drops every other grid position; a random bit decides which half stays. With offset 3, stride 10
// and points 3, 13, 23, 33, bit 1 keeps 13 and 33 and the grid becomes offset 13, stride 20. The
// test needs the old offset and stride, so they change last. Items stay, which keeps the points'
// indices valid. The caller holds the lock.
void decimate_photo_sample(PhotoSampler& s) {
  s.rng_state += kGolden;
  const std::uint64_t bit = mix(s.rng_state) >> 63;
  std::erase_if(s.points, [&](const PhotoPoint& p) {
    return (((p.position - s.grid_offset) / s.stride) & 1u) != bit;
  });
  if (bit == 1) s.grid_offset += s.stride;
  s.stride *= 2;
}

void sample_photo(PhotoSampler& s, std::string_view folder, std::string_view name,
                  std::uint64_t size) {
  if (size == 0 || !is_jpeg_photo_name(name)) return;
  if (images::is_in_library_or_package(folder)) return;
  std::lock_guard g(s.lock);
  // The photo takes [start, end) of the line. It counts in the totals even if no point hits it,
  // because the estimate scales to all photo bytes.
  const std::uint64_t start = s.photo_bytes;
  s.photo_bytes += size;
  s.photos += 1;
  const std::uint64_t end = start + size;
  std::uint64_t first = 0;
  for (;;) {
    first = first_grid_position(s.grid_offset, s.stride, start);
    if (first >= end) return;
    // The quotient is the number of points in the photo less one: first 100, end 400 and stride
    // 100 give 2, for points 100, 200 and 300. Too many points thin the whole grid, not just this
    // photo, so that all points keep equal weight; `first` must then be found again.
    if ((end - 1 - first) / s.stride < kMaxPointsPerPhoto) break;
    decimate_photo_sample(s);
  }
  const std::uint64_t index = s.items.size();
  s.items.push_back(PhotoItem{path_in_folder(folder, name), size});
  for (std::uint64_t p = first; p < end; p += s.stride) {
    s.points.push_back(PhotoPoint{p, index});
    if (s.stride > end - p) break;  // the next step would pass the photo (or wrap)
  }
  while (s.points.size() > kMaxPhotoPoints) decimate_photo_sample(s);
}

// Adds up the measured value per byte of the photo under each point; a photo hit three times
// counts three times. `distinct` must be sorted and hold the item of every point, with `measured`
// in the same order.
double photo_rate_sum(const std::vector<PhotoPoint>& points, PhotoField field,
                      const std::vector<std::uint64_t>& distinct,
                      const std::vector<PhotoMeasured>& measured,
                      const std::vector<PhotoItem>& items) {
  double sum = -0.0;
  for (const PhotoPoint& p : points) {
    const auto it = std::lower_bound(distinct.begin(), distinct.end(), p.item);
    const PhotoMeasured& m = measured[static_cast<std::size_t>(it - distinct.begin())];
    double v = 0;
    switch (field) {
      case PhotoField::JxlSaved:
        v = static_cast<double>(m.jxl_saved);
        break;
      case PhotoField::JpegSaved:
        v = static_cast<double>(m.jpeg_saved);
        break;
      case PhotoField::JxlTime:
        v = m.jxl_time;
        break;
      case PhotoField::JpegTime:
        v = m.jpeg_time;
        break;
    }
    // The size is not 0, since sample_photo turns empty files away.
    sum += v / static_cast<double>(items[p.item].size);
  }
  return sum;
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The limit is 2^64 - 2048, the largest double below 2^64. Casting anything larger would be
  // undefined.
  if (v > 18446744073709549568.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

double jpeg_level_multiplier(std::uint8_t level) {
  if (level < 4) return 1;
  if (level <= 7) return 2;
  return 7;
}

// A third of the processors, from 2 to 6, but not more than there are photos: 12 online give 4, 24
// give 6, an unknown count gives 2. Without photos there are no workers.
std::size_t photo_worker_count(long online, std::size_t distinct) {
  std::size_t n = online <= 0 ? 2 : std::max<std::size_t>(2, static_cast<std::size_t>(online) / 3);
  n = std::min(n, distinct);
  return std::min<std::size_t>(n, 6);
}

PhotoEstimate photo_figures(const std::vector<PhotoPoint>& points,
                            const std::vector<PhotoItem>& items,
                            const std::vector<std::uint64_t>& distinct,
                            const std::vector<PhotoMeasured>& measured, std::uint64_t photos,
                            std::uint64_t photo_bytes, double processors,
                            const std::vector<std::uint8_t>& levels) {
  const double n = static_cast<double>(points.size());
  const double b = static_cast<double>(photo_bytes);
  auto rate = [&](PhotoField f) { return photo_rate_sum(points, f, distinct, measured, items); };
  PhotoEstimate e;
  const double jpeg_base = n > 0 ? rate(PhotoField::JpegTime) * b / n / processors : 0.0;
  // The constants act like two extra points with a rate of 0.2 each (0.04 for JPEG), which
  // steadies small samples; the result is then cut by 5 percent. Eight points with a sum of 2.0
  // give 2.4 / 10 * 0.95 = 0.228 of the bytes. Photos without a point still get a figure, while
  // the times are then 0.
  const double jxl_saved = photos > 0 ? (rate(PhotoField::JxlSaved) + 0.4) / (n + 2) * b * 0.95 : 0;
  const double jpeg_saved =
      photos > 0 ? (rate(PhotoField::JpegSaved) + 0.08) / (n + 2) * b * 0.95 : 0;
  e.jxl_seconds = n > 0 ? rate(PhotoField::JxlTime) * b / n / processors : 0.0;
  e.jxl_saved_bytes = saturating_u64(jxl_saved);
  e.jpeg_saved_bytes = saturating_u64(jpeg_saved);
  e.files = photos;
  e.photo_bytes = photo_bytes;
  for (std::uint8_t level : levels) {
    e.jpeg_seconds.push_back({level, jpeg_base * jpeg_level_multiplier(level)});
  }
  return e;
}

std::optional<PhotoEstimate> estimate_photos(PhotoSampler& sampler, const images::ImageTools& tools,
                                             const std::vector<std::uint8_t>& levels,
                                             const std::atomic<bool>& cancel) {
  std::vector<PhotoPoint> points;
  std::vector<PhotoItem> items;
  std::uint64_t photos = 0, photo_bytes = 0;
  {
    // Copied so that the lock is not held during the slow measuring.
    std::lock_guard g(sampler.lock);
    points = sampler.points;
    items = sampler.items;
    photos = sampler.photos;
    photo_bytes = sampler.photo_bytes;
  }
  // Each photo is measured once, however many points it has.
  std::vector<std::uint64_t> distinct;
  for (const auto& p : points) distinct.push_back(p.item);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::vector<std::string> files;
  files.reserve(items.size());
  for (const auto& it : items) files.push_back(it.path);
  std::vector<std::size_t> indices(distinct.begin(), distinct.end());
  std::vector<photos::PhotoSlot> slots(distinct.size());
  std::atomic<std::size_t> next{0};
  photos::PhotoWork work{files, indices, next, cancel, slots, tools};

  const std::size_t workers = photo_worker_count(online_processors(), distinct.size());
  {
    // Leaving the block joins the workers, so the slots are final when they are read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&work] { photos::run_photo_worker(work); });
    }
  }
  if (cancel.load()) return std::nullopt;

  std::vector<PhotoMeasured> measured(distinct.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::lock_guard g(slots[i].mu);
    // slots[i] belongs to distinct[i]. A photo without a value keeps the default entry, and its
    // points still count in the mean.
    if (slots[i].value) {
      const auto& v = *slots[i].value;
      measured[i] = PhotoMeasured{v.jxlSaved, v.jpegSaved, v.jxlSecs, v.jpegSecs};
    }
  }
  const long online = online_processors();
  const double processors = online <= 0 ? 4.0 : static_cast<double>(online);
  return photo_figures(points, items, distinct, measured, photos, photo_bytes, processors, levels);
}

}  // namespace vortle::estimate
