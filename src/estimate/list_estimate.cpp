/*
 * Turns a list of files into a stream of estimate events. The walked figures go out first; then a
 * separate thread measures a sample of the photos while the calling thread draws the chunk sample
 * and races the levels on it. Both have ended before the closing event is chosen, and a photos
 * event, if there is one, comes just before done. The two entry points differ in where the list
 * comes from, a walk or a finished scan, and in where the events go.
 */
#include "estimate/list_estimate.h"

#include <exception>
#include <optional>
#include <thread>

#include "brimfold/src/records.h"
#include "estimate/file_list_sampler.h"
#include "estimate/final_race.h"
#include "estimate/photo_sampler.h"
#include "estimate/sampler.h"
#include "qos/qos.h"
#include "scan/roots.h"

namespace vortle::estimate {

namespace {

PhotosEvent photos_event(const PhotoEstimate& p) {
  PhotosEvent e;
  e.files = p.files;
  e.photo_bytes = p.photo_bytes;
  e.jxl_saved_bytes = p.jxl_saved_bytes;
  e.jpeg_saved_bytes = p.jpeg_saved_bytes;
  e.jxl_seconds = p.jxl_seconds;
  for (const auto& s : p.jpeg_seconds) e.jpeg_seconds.push_back({s.level, s.seconds});
  return e;
}

}  // namespace

WalkedEvent walked_figures(const scan::ScanList& list, const brimfold::EngineOptions& options) {
  WalkedEvent w;
  for (const auto& entry : list.entries) {
    // An entry outside the bounds counts in neither figure, so the number of files and the bytes
    // describe the same set.
    if (!within_size_bounds(options, entry.size)) continue;
    ++w.files;
    w.eligible_bytes += entry.size;
  }
  return w;
}

void estimate_file_list(const scan::ScanList& list, const EstimateConfig& config,
                        const std::vector<std::uint8_t>& levels, const std::atomic<bool>& cancel,
                        const std::function<void(EstimateEvent)>& emit) {
  emit(walked_figures(list, config.engine_options));

  // The photo thread writes `photos` and `photo_failure` without a lock; this thread may read them
  // only after the join.
  std::unique_ptr<PhotoSampler> photo_sample;
  std::optional<PhotoEstimate> photos;
  std::exception_ptr photo_failure;
  // Declared after what it uses, so that it is joined before those go, also when a race or a
  // send throws while it runs.
  std::jthread photo_thread;
  if (config.image_tools) {
    photo_sample = std::make_unique<PhotoSampler>();
    init_photo_sampler(*photo_sample, config.seed);
    // The sampler is filled before its thread starts, and in list order: a photo's place in that
    // order decides which sample points fall on it.
    for (std::size_t i = 0; i < list.size(); ++i) {
      sample_photo(*photo_sample, list.dir_of(i), list.name_of(i), list.entries[i].size);
    }
    photo_thread = std::jthread([&] {
      try {
        photos = estimate_photos(*photo_sample, *config.image_tools, levels, cancel);
      } catch (...) {
        // An exception that left the thread's function would end the process, so it is kept and
        // thrown again after the join.
        photo_failure = std::current_exception();
      }
    });
  }

  std::optional<EstimateError> error;
  {
    // The block lets the sample go before the wait for the photo thread.
    EstimateResult<FinishedSample> sample = draw_sample(list, config, cancel);
    if (!sample) {
      error = sample.error();
    } else {
      error = race_levels(*sample, levels, cancel, emit);
    }
  }
  if (photo_thread.joinable()) photo_thread.join();
  // A photo estimate that broke is a fault of the whole run, not a run without photos: the run
  // ends abnormally and its owner closes the stream.
  if (photo_failure) std::rethrow_exception(photo_failure);

  // An error wins over a cancel. The flag is read after the join, so a cancel that arrives during
  // the photo work still ends the run as cancelled, without photo figures.
  if (error) {
    emit(event_for_error(*error));
  } else if (cancel.load()) {
    emit(CancelledEvent{});
  } else {
    if (photos) emit(photos_event(*photos));
    emit(DoneEvent{});
  }
}

void run_estimate_levels(const std::vector<std::string>& paths,
                         const std::vector<std::uint8_t>& levels, bool recompress,
                         const EstimateChannel& channel, const std::atomic<bool>& cancel) {
  qos::UtilityQosScope utility;
  qos::ensure_global_pool();
  // One walk serves all requested levels, so its filter uses level 9's options whatever `levels`
  // holds.
  const brimfold::EngineOptions options = brimfold::level_options(9, recompress);
  scan::WalkProgress progress;
  scan::ScanList list = scan::walk_paths(paths, estimate_filter_ref(options), cancel, progress,
                                         scan::RelativeRoots::refused)
                            .list;
  auto emit = [&](EstimateEvent e) { serialize_estimate_event(channel, std::move(e)); };
  // A cancelled walk may have left a partial list, so no walked figures are sent for it.
  if (cancel.load()) {
    emit(CancelledEvent{});
    return;
  }
  EstimateConfig config = make_estimate_config(recompress);
  // The bounds of the walked figures then come from the options the walk filtered with.
  config.engine_options = options;
  estimate_file_list(list, config, levels, cancel, emit);
}

bool run_estimate_scan(const std::string& scan_id, const std::vector<std::uint8_t>& levels,
                       EstimateSink& sink, const std::shared_ptr<const scan::ScanList>& list,
                       const std::atomic<bool>& cancel, bool recompress) {
  qos::UtilityQosScope utility;
  qos::ensure_global_pool();
  // Handed to the emitter with each event; what it holds after the last one is the answer.
  bool last_event_done = false;
  auto emit = [&](EstimateEvent e) {
    emit_estimate_scan_event(last_event_done, sink, scan_id, std::move(e));
  };
  if (cancel.load()) {
    emit(CancelledEvent{});
    return last_event_done;
  }
  estimate_file_list(*list, make_estimate_config(recompress), levels, cancel, emit);
  return last_event_done;
}

}  // namespace vortle::estimate
