// The photo trial of the savings estimate: on each drawn photo, a jpegtran re-encoding kept in
// memory and a cjxl conversion into the temporary folder, timed, never touching the photo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "images/tools.h"

namespace vortle::photos {

struct PhotoMeasurement {
  std::uint64_t jxlSaved = 0;   // photo size - (JPEG XL size + trailer), when positive
  std::uint64_t jpegSaved = 0;  // photo size - re-encoded size, when positive
  double jxlSecs = 0;           // conversion trial's elapsed time x 1.3
  double jpegSecs = 0;          // re-encoding trial's elapsed time
};

struct PhotoSlot {
  std::mutex mu;
  std::optional<PhotoMeasurement> value;
};

// What the workers of one estimate share.
struct PhotoWork {
  const std::vector<std::string>& files;   // the file list the photos are drawn from
  const std::vector<std::size_t>& photos;  // indices into files, each photo once
  std::atomic<std::size_t>& next;          // next position in photos
  const std::atomic<bool>& cancel;         // the estimate's cancel flag
  std::vector<PhotoSlot>& slots;           // one per position in photos
  const images::ImageTools& tools;
};

// Conversion time is charged at this factor.
inline constexpr double kJxlTimeFactor = 1.3;
// Effort of the trial conversion, whatever the run's effort will be.
inline constexpr unsigned kTrialEffort = 3;

// Measures photos until the list is used up or the estimate is cancelled.
void measure_photos(PhotoWork& work);
// The body of one worker thread.
void run_photo_worker(PhotoWork& work);

// One photo's measurement (zeros for whatever did not run or failed).
PhotoMeasurement measure_photo(const std::string& path, const images::ImageTools& tools);

}  // namespace vortle::photos
