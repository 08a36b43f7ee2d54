/*
 * Builds the estimate's configuration and turns its events into compact JSON for a channel. An
 * event passes through write_fields, which a JsonObjectWriter wraps in one object, and scan events
 * get their id and sequence number in front. For a scan, the sink's lock covers the terminal
 * check, the numbering and the send, so nothing follows a terminal record. The owner calls
 * close_estimate_stream last, which adds an error record only if the stream has not ended yet.
 */
#include "estimate/estimate_config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vortle::estimate {

EstimateConfig make_estimate_config(bool recompress, std::optional<images::ImageTools> tools) {
  EstimateConfig config;
  // The same recompress choice feeds the level options, which level_candidates then extends;
  // without a result there is no usable configuration, hence the throw.
  auto options = brimfold::level_candidates(brimfold::level_options(9, recompress), 9);
  if (!options) throw std::logic_error("level 9 has no preset");
  config.engine_options = std::move(*options);
  config.image_tools = std::move(tools);
  return config;
}

EstimateConfig make_estimate_config(bool recompress) {
  return make_estimate_config(recompress, images::image_tools());
}

std::uint64_t estimate_min_size(const brimfold::EngineOptions& options) {
  // An unset minimum and a minimum of 0 differ: unset gives 4096, while 0 becomes 1, which keeps
  // empty files ineligible.
  if (!options.min_size) return 4096;
  return *options.min_size == 0 ? 1 : *options.min_size;
}

std::uint64_t sample_chunk_length(std::uint64_t configured) {
  constexpr std::uint64_t kPiece = 65536;
  if (configured <= kPiece) return kPiece;
  // Rounds up to whole pieces: 65537 gives 131072, and 131072 stays as it is. Near 2^64 the
  // addition wraps around, which shows as a result below the configured length.
  const std::uint64_t rounded = (configured + kPiece - 1) / kPiece * kPiece;
  // A configured length within one piece of 2^64 cannot be rounded up; keep the largest multiple.
  return rounded < configured ? configured / kPiece * kPiece : rounded;
}

namespace {

// Joins several lambdas into one visitor by inheriting their call operators. std::visit needs a
// match for each alternative, so a new event type without a handler here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes only the fields, between the writer's construction and close(), so that both JSON forms
// share them and the scan form can put its own fields first. Done and cancelled events carry
// nothing beyond their kind.
void write_fields(JsonObjectWriter& w, const EstimateEvent& event) {
  write_kind_field(w, event_kind_name(event));
  std::visit(Overloaded{
                 [&](const PartialEvent& e) {
                   write_level_field(w, e.level);
                   w.uint_field("savedBytes", e.saved_bytes);
                   w.uint_field("eligibleBytes", e.eligible_bytes);
                 },
                 [&](const WalkedEvent& e) {
                   w.uint_field("files", e.files);
                   w.uint_field("eligibleBytes", e.eligible_bytes);
                 },
                 [&](const LevelEvent& e) {
                   write_level_field(w, e.level);
                   w.uint_field("savedBytes", e.saved_bytes);
                   w.uint_field("savedBytesStderr", e.saved_bytes_stderr);
                   w.double_field("predictedSeconds", e.predicted_seconds);
                   w.uint_field("sampleBytes", e.sample_bytes);
                 },
                 [&](const PhotosEvent& e) {
                   w.uint_field("files", e.files);
                   w.uint_field("photoBytes", e.photo_bytes);
                   w.uint_field("jxlSavedBytes", e.jxl_saved_bytes);
                   w.uint_field("jpegSavedBytes", e.jpeg_saved_bytes);
                   w.double_field("jxlSeconds", e.jxl_seconds);
                   write_jpeg_seconds_field(w, e.jpeg_seconds);
                 },
                 [&](const DoneEvent&) {},
                 [&](const ErrorEvent& e) { w.string_field("message", e.message); },
                 [&](const CancelledEvent&) {},
             },
             event);
}

void emit_numbered(bool& last_event_done, EstimateSink& sink, std::string_view scan_id,
                   EstimateEvent event) {
  // Set before the terminal check, so a dropped event changes it too.
  last_event_done = std::holds_alternative<DoneEvent>(event);
  // Held through the send, so records of this sink reach the channel in sequence order.
  std::lock_guard guard(sink.lock);
  if (sink.terminal) return;
  if (is_terminal_event(event)) sink.terminal = true;
  // fetch_add answers the old value, so a counter at 0 gives sequence number 1. Dropped events
  // returned earlier and use up no number.
  const std::uint64_t seq = sink.seq_counter->fetch_add(1) + 1;
  serialize_scan_estimate_event(sink.channel,
                                ScanEstimateEvent{std::string(scan_id), seq, std::move(event)});
}

}  // namespace

std::string_view event_kind_name(const EstimateEvent& event) {
  // Looked up by the variant's index, so this order must match the alternatives of EstimateEvent:
  // LevelEvent has index 2 and gives "level".
  static constexpr std::string_view kNames[] = {"partial", "walked", "level",    "photos",
                                                "done",    "error",  "cancelled"};
  return kNames[event.index()];
}

bool is_terminal_event(const EstimateEvent& event) {
  return std::holds_alternative<DoneEvent>(event) || std::holds_alternative<ErrorEvent>(event) ||
         std::holds_alternative<CancelledEvent>(event);
}

EstimateEvent event_for_error(const EstimateError& error) {
  if (error.kind == EstimateError::Kind::Interrupted) return CancelledEvent{};
  return ErrorEvent{error.message};
}

// The writer keeps a reference to the string, which must outlive it, and appends to whatever is
// already there.
JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// A caller that uses this directly must append exactly one value next, or the object is malformed.
void JsonObjectWriter::key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_json_string(out_, key);
  out_.push_back(':');
}

void JsonObjectWriter::uint_field(std::string_view k, std::uint64_t value) {
  key(k);
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonObjectWriter::double_field(std::string_view k, double value) {
  key(k);
  write_json_double(out_, value);
}

void JsonObjectWriter::string_field(std::string_view k, std::string_view value) {
  key(k);
  write_json_string(out_, value);
}

void JsonObjectWriter::close() { out_.push_back('}'); }

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control character
    // test below; the cast keeps UTF-8 text unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json_double(std::string& out, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip form of a double takes at most 24 characters, so this cannot overflow.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_kind_field(JsonObjectWriter& object, std::string_view name) {
  object.string_field("kind", name);
}

void write_level_field(JsonObjectWriter& object, std::uint8_t level) {
  object.uint_field("level", level);
}

void write_jpeg_seconds_field(JsonObjectWriter& object, const std::vector<JpegSecondsEntry>& list) {
  object.key("jpegSeconds");
  // The nested writers append to the same string, but each has its own first-field flag, so commas
  // between entries are handled here. An empty list gives [].
  std::string& out = object.out();
  out.push_back('[');
  bool first = true;
  for (const auto& entry : list) {
    if (!first) out.push_back(',');
    first = false;
    JsonObjectWriter item(out);
    write_level_field(item, entry.level);
    item.double_field("seconds", entry.seconds);
    item.close();
  }
  out.push_back(']');
}

std::string estimate_event_json(const EstimateEvent& event) {
  std::string out;
  JsonObjectWriter w(out);
  write_fields(w, event);
  w.close();
  return out;
}

std::string scan_estimate_event_json(const ScanEstimateEvent& event) {
  std::string out;
  JsonObjectWriter w(out);
  w.string_field("scanId", event.scan_id);
  w.uint_field("seq", event.seq);
  write_fields(w, event.event);
  w.close();
  return out;
}

bool serialize_estimate_event(const EstimateChannel& channel, EstimateEvent event) {
  const std::string text = estimate_event_json(event);
  // Calling an empty std::function would throw, so an unset channel counts as a failed send.
  return channel ? channel(text) : false;
}

void serialize_scan_estimate_event(const EstimateChannel& channel, ScanEstimateEvent event) {
  const std::string text = scan_estimate_event_json(event);
  if (channel) (void)channel(text);
}

void emit_scan_estimate_event(bool& last_event_done, EstimateSink& sink, std::string_view scan_id,
                              EstimateEvent event) {
  emit_numbered(last_event_done, sink, scan_id, std::move(event));
}

void emit_estimate_scan_event(bool& last_event_done, EstimateSink& sink, std::string_view scan_id,
                              EstimateEvent event) {
  emit_numbered(last_event_done, sink, scan_id, std::move(event));
}

bool close_estimate_stream(EstimateSink& sink, std::string_view scan_id) {
  std::lock_guard guard(sink.lock);
  // Check and set happen under the lock that emitting takes, so of several threads ending the
  // stream only one sends a terminal record. True means this call ended it.
  if (sink.terminal) return false;
  sink.terminal = true;
  const std::uint64_t seq = sink.seq_counter->fetch_add(1) + 1;
  serialize_scan_estimate_event(
      sink.channel,
      ScanEstimateEvent{std::string(scan_id), seq, ErrorEvent{std::string(kEstimateStoppedText)}});
  return true;
}

}  // namespace vortle::estimate
