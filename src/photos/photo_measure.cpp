/*
 * Measures how many bytes and seconds two ways of shrinking a JPEG would take, without writing to
 * the photo. Workers claim positions from a shared atomic counter, measure the photo outside any
 * lock and store the result in the slot of the same position. For one photo, the checks come
 * first, then the re-encoding and the conversion in turn, each timed while it holds its own memory
 * permit.
 */
#include "photos/photo_measure.h"

#include <unistd.h>

#include <chrono>

#include "images/jpeg.h"
#include "images/library_package.h"
#include "images/paths.h"
#include "images/reencode.h"
#include "images/replace.h"
#include "images/trailer.h"
#include "mem_budget/mem_budget.h"
#include "platform/qos_thread.h"
#include "platform/stat.h"
#include "qos/tool_process.h"

namespace vortle::photos {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

PhotoMeasurement measure_photo(const std::string& path, const images::ImageTools& tools) {
  using mem_budget::BudgetKind;
  PhotoMeasurement m;
  if (auto parent = images::absolute_parent_folder(path);
      parent && images::is_in_library_or_package(*parent)) {
    return m;
  }
  auto st = platform::lstat(path.c_str());
  if (!st) return m;
  if (images::check_image_eligible(*st, 900, 0) != images::kImageEligible) return m;
  auto data = images::read_whole_file(path);
  if (!data) return m;
  const auto size = static_cast<std::uint64_t>(st->st_size);
  const images::JpegStructure s = images::check_jpeg_structure(*data);
  if (!s.complete) return m;
  // The tools read a transparently compressed photo from a decoded copy in the temporary folder.
  auto input = images::tool_input(
      path, *st, images::TempFile(images::temp_folder() + "/" + images::random_temp_name("jpg")));
  if (!input) return m;
  const std::string& source = input->path;

  // Any byte other than 00 or FF from s.end on rules out the re-encoding trial but not the
  // conversion below. A tail of 00 FF 00 passes, as does an empty one; a single 01 does not.
  bool clean_tail = true;
  for (std::size_t i = s.end; i < data->size(); ++i) {
    const auto b = static_cast<unsigned char>((*data)[i]);
    if (b != 0x00 && b != 0xFF) {
      clean_tail = false;
      break;
    }
  }
  if (clean_tail) {
    // The permit ends with this block, before the second trial asks for its own. Workers that kept
    // one grant while queueing for another could block each other for good.
    auto permit = mem_budget::acquire_memory_budget(
        mem_budget::memory_budget(),
        mem_budget::estimate_image_memory(BudgetKind::Jpegtran, source));
    std::vector<std::string_view> scripts =
        images::trial_plan(0, images::jpeg_component_count(*data)).scripts;
    // Started after the permit is granted, so time spent queueing for memory is not charged to the
    // trial.
    const auto t0 = Clock::now();
    auto out = images::optimize_jpeg(tools.jpegtran, source, scripts, false);
    m.jpegSecs = seconds_since(t0);
    if (out && out->size() < size) m.jpegSaved = size - out->size();
  }
  if (images::is_transcodable_jpeg(*data)) {
    data->clear();
    images::TempFile trial(images::temp_folder() + "/" + images::random_temp_name("jxl"));
    auto permit = mem_budget::acquire_memory_budget(
        mem_budget::memory_budget(),
        mem_budget::estimate_image_memory(BudgetKind::CjxlJpeg, source));
    const auto t0 = Clock::now();
    auto run = qos::spawn_with_qos(
        tools.cjxl, {images::path_arg(source), images::path_arg(trial.path()), "-d", "0", "-e",
                     std::to_string(kTrialEffort), qos::num_threads_arg(), "--lossless_jpeg=1"});
    if (run && run->wait_status == 0) {
      if (auto ts = platform::stat(trial.path().c_str())) {
        const auto jxl = static_cast<std::uint64_t>(ts->st_size) + images::kTrailerSize;
        // Compared before subtracting, because the unsigned difference would wrap for a result
        // larger than the photo.
        if (jxl < size) m.jxlSaved = size - jxl;
      }
    }
    // Charged even when the run failed: 2 seconds elapsed count as 2.6.
    m.jxlSecs = seconds_since(t0) * kJxlTimeFactor;
  }
  return m;
}

void measure_photos(PhotoWork& work) {
  (void)platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);
  for (;;) {
    // Each claim is unique, so no two workers share a photo; claims past the end just stop the
    // worker.
    const std::size_t pos = work.next.fetch_add(1);
    if (pos >= work.photos.size() || pos >= work.slots.size()) return;
    // Cancelling takes effect between photos, and the position just claimed keeps an empty slot.
    if (work.cancel.load()) return;
    const std::size_t index = work.photos[pos];
    PhotoMeasurement m;
    if (index < work.files.size()) m = measure_photo(work.files[index], work.tools);
    std::lock_guard lock(work.slots[pos].mu);
    work.slots[pos].value = m;
  }
}

void run_photo_worker(PhotoWork& work) { measure_photos(work); }

}  // namespace vortle::photos
