// The configuration every estimate runs under, the records an estimate streams, their JSON
// forms, and the sink that numbers a scan's estimate records and closes the stream after its
// terminal record.
//
// For the drivers (scan estimate, estimate for paths, estimate for a finished scan, --scan):
// build the configuration once with make_estimate_config(); report through EstimateEvent; a
// cancellation travels as estimate_cancelled() (kind Interrupted, text "estimate cancelled") and
// becomes the `cancelled` record through event_for_error().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimfold/src/records.h"
#include "images/tools.h"

namespace vortle::estimate {

struct EstimateConfig {
  brimfold::EngineOptions engine_options;
  std::optional<images::ImageTools> image_tools;  // absent: no photo estimate
  std::chrono::nanoseconds race_budget{150'000'000};
  std::chrono::nanoseconds file_overhead{1'900'000};
  std::chrono::nanoseconds mib_overhead{19'500'000};
  std::uint64_t max_sample_bytes = 33'554'432;
  std::uint64_t chunk_size = 65'536;
  std::uint64_t max_points = 4096;
  std::uint64_t seed = 24301;
};

// Level 9's options with policy recompress + 1, level 9's candidates, the stored image tools.
EstimateConfig make_estimate_config(bool recompress);
// The same with the tools given explicitly (tests, and drivers that looked them up themselves).
EstimateConfig make_estimate_config(bool recompress, std::optional<images::ImageTools> tools);

// Smallest eligible size: min_size when set (0 counts as 1), else 4096.
std::uint64_t estimate_min_size(const brimfold::EngineOptions& options);
// Largest eligible size: max_size.
inline std::uint64_t estimate_max_size(const brimfold::EngineOptions& options) {
  return options.max_size;
}
inline bool within_size_bounds(const brimfold::EngineOptions& options, std::uint64_t size) {
  return size >= estimate_min_size(options) && size <= estimate_max_size(options);
}

// The chunk length actually used: chunk_size rounded up to a multiple of 65536, at least 65536.
std::uint64_t sample_chunk_length(std::uint64_t configured);

// --- Errors ------------------------------------------------------------------------------------

struct EstimateError {
  enum class Kind : std::uint8_t { Interrupted, InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string message;
  friend bool operator==(const EstimateError&, const EstimateError&) = default;
};

template <class T>
using EstimateResult = std::expected<T, EstimateError>;

inline constexpr std::string_view kEstimateCancelledText = "estimate cancelled";
inline constexpr std::string_view kEstimateStoppedText = "The estimate stopped unexpectedly.";

inline EstimateError estimate_cancelled() {
  return {EstimateError::Kind::Interrupted, std::string(kEstimateCancelledText)};
}

// --- Events ------------------------------------------------------------------------------------

struct JpegSecondsEntry {
  std::uint8_t level = 0;
  double seconds = 0;
  friend bool operator==(const JpegSecondsEntry&, const JpegSecondsEntry&) = default;
};

struct PartialEvent {
  std::uint8_t level = 0;
  std::uint64_t saved_bytes = 0;
  std::uint64_t eligible_bytes = 0;
  friend bool operator==(const PartialEvent&, const PartialEvent&) = default;
};
struct WalkedEvent {
  std::uint64_t files = 0;
  std::uint64_t eligible_bytes = 0;
  friend bool operator==(const WalkedEvent&, const WalkedEvent&) = default;
};
struct LevelEvent {
  std::uint8_t level = 0;
  std::uint64_t saved_bytes = 0;
  std::uint64_t saved_bytes_stderr = 0;
  double predicted_seconds = 0;
  std::uint64_t sample_bytes = 0;
  friend bool operator==(const LevelEvent&, const LevelEvent&) = default;
};
struct PhotosEvent {
  std::uint64_t files = 0;
  std::uint64_t photo_bytes = 0;
  std::uint64_t jxl_saved_bytes = 0;
  std::uint64_t jpeg_saved_bytes = 0;
  double jxl_seconds = 0;
  std::vector<JpegSecondsEntry> jpeg_seconds;
  friend bool operator==(const PhotosEvent&, const PhotosEvent&) = default;
};
struct DoneEvent {
  friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};
struct ErrorEvent {
  std::string message;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
struct CancelledEvent {
  friend bool operator==(const CancelledEvent&, const CancelledEvent&) = default;
};

// The alternatives' order is the order of the tags.
using EstimateEvent = std::variant<PartialEvent, WalkedEvent, LevelEvent, PhotosEvent, DoneEvent,
                                   ErrorEvent, CancelledEvent>;

// "partial", "walked", "level", "photos", "done", "error", "cancelled".
std::string_view event_kind_name(const EstimateEvent& event);
// done, error and cancelled end a stream.
bool is_terminal_event(const EstimateEvent& event);
// Interrupted gives `cancelled`; every other kind `error` with the error's text.
EstimateEvent event_for_error(const EstimateError& error);

struct ScanEstimateEvent {
  std::string scan_id;
  std::uint64_t seq = 0;
  EstimateEvent event;
};

// --- JSON --------------------------------------------------------------------------------------

// One JSON object being written: fields are separated by commas, no whitespace anywhere. The
// object is opened by the constructor and closed by close().
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);
  void uint_field(std::string_view key, std::uint64_t value);
  // Shortest form that reads back to the same double; null when not finite.
  void double_field(std::string_view key, double value);
  void string_field(std::string_view key, std::string_view value);
  void close();
  std::string& out() { return out_; }
  // Writes the separating comma (unless first) and the quoted key with its colon.
  void key(std::string_view key);

 private:
  std::string& out_;
  bool first_ = true;
};

void write_json_string(std::string& out, std::string_view text);
void write_json_double(std::string& out, double value);

void write_kind_field(JsonObjectWriter& object, std::string_view name);
void write_level_field(JsonObjectWriter& object, std::uint8_t level);
void write_jpeg_seconds_field(JsonObjectWriter& object, const std::vector<JpegSecondsEntry>& list);

// The event's JSON text: kind first, then the variant's fields.
std::string estimate_event_json(const EstimateEvent& event);
// The same with scanId and seq before kind.
std::string scan_estimate_event_json(const ScanEstimateEvent& event);

// Sends one JSON text; answers whether the send worked. Stands for the interface's per-call
// channel.
using EstimateChannel = std::function<bool(const std::string& json)>;

// Serialises and sends; answers the channel's result.
bool serialize_estimate_event(const EstimateChannel& channel, EstimateEvent event);
// Serialises and sends; a failed send is dropped.
void serialize_scan_estimate_event(const EstimateChannel& channel, ScanEstimateEvent event);

// --- The sink of a scan's estimate channel -----------------------------------------------------

struct EstimateSink {
  EstimateSink(std::shared_ptr<std::atomic<std::uint64_t>> seq_counter, EstimateChannel channel)
      : seq_counter(std::move(seq_counter)), channel(std::move(channel)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> seq_counter;
  EstimateChannel channel;
  std::mutex lock;
  bool terminal = false;  // under `lock`
};

// Sets last_event_done to whether the event is `done`; drops the event when the stream already
// ended; otherwise numbers it with the next seq and sends it.
void emit_scan_estimate_event(bool& last_event_done, EstimateSink& sink, std::string_view scan_id,
                              EstimateEvent event);
void emit_estimate_scan_event(bool& last_event_done, EstimateSink& sink, std::string_view scan_id,
                              EstimateEvent event);
// The owner's closing step: when no terminal record was sent, sends `error` with
// "The estimate stopped unexpectedly." and answers true.
bool close_estimate_stream(EstimateSink& sink, std::string_view scan_id);

}  // namespace vortle::estimate
