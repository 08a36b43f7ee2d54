/*
 * Translates between the JSON lines of the helper socket and typed values, in both directions.
 * Requests are read leniently, with a default or an empty value for what is missing or of the
 * wrong type; results are read strictly, and an answer without a usable action or a size it needs
 * becomes an error text. helper_request joins this to the wire by sending one line and waiting for
 * one line back. Writers and readers share key names as plain strings, so a renamed key must
 * change on both sides.
 */
#include "lib/helper/helper_protocol.h"

#include <utility>

namespace vortle::lib {

using brimfold::IoError;
using brimfold::IoErrorKind;

Json ProcessRequest::to_json() const {
  Json j = {{"type", "process"}, {"id", id}, {"mode", mode}, {"file", {{"path", path}}}};
  // Without options the key is left out altogether, and request_level and request_recompress then
  // fall back to their defaults.
  if (options) {
    j["options"] = {{"level", options->level},
                    {"recompress", options->recompress},
                    {"algorithm", options->algorithm}};
  }
  return j;
}

// The id may be any JSON value and is returned as it came, so a reply can echo it unchanged.
Json request_id(const Json& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("id");
  return it == request.end() ? Json(nullptr) : *it;
}

// Each level is checked for its type before the next is read: {"file": {"path": 7}} gives nothing
// instead of an exception.
std::optional<std::string> request_path(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto file = request.find("file");
  if (file == request.end() || !file->is_object()) return std::nullopt;
  auto path = file->find("path");
  if (path == file->end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::string request_mode(const Json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("mode");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {
// The pointer leads into `request` and is valid only while that value lives unchanged. Null stands
// for a missing key as well as for missing or malformed options.
const Json* option(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto options = request.find("options");
  if (options == request.end() || !options->is_object()) return nullptr;
  auto it = options->find(key);
  return it == options->end() ? nullptr : &*it;
}
}  // namespace

std::uint8_t request_level(const Json& request) {
  const Json* level = option(request, "level");
  if (level == nullptr) return kDefaultRequestLevel;
  // Integers that fit no 64-bit type arrive as floating point and count as no integer.
  if (level->is_number_unsigned()) {
    const auto v = level->get<std::uint64_t>();
    // Clamped before the cast, which would otherwise wrap: a level of 300 becomes 255, not 44.
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
  }
  // The JSON parser stores non-negative integers as unsigned, so this branch serves values built
  // in code from signed integers. A level of -1 fails the test and gets the default.
  if (level->is_number_integer() && level->get<std::int64_t>() >= 0) {
    const auto v = level->get<std::int64_t>();
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
  }
  return kDefaultRequestLevel;
}

bool request_recompress(const Json& request) {
  const Json* r = option(request, "recompress");
  // Only a JSON true counts; 1 or "true" leaves recompression off.
  return r != nullptr && r->is_boolean() && r->get<bool>();
}

bool has_type(const Json& value, std::string_view type) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Each kind of reply has its own overload, and std::visit does not compile while one is lacking,
// so a new alternative cannot be forgotten here.
Json HelperReply::to_json() const {
  struct Visitor {
    Json operator()(const Result& r) const {
      return {{"id", r.id}, {"result", r.result}, {"type", "result"}};
    }
    Json operator()(const OperationError& e) const {
      // Without a space problem "errorKind" is present but null; read_helper_error skips it as no
      // string and judges by the text.
      return {{"error", e.error},
              {"errorKind", e.no_space ? Json("noSpace") : Json(nullptr)},
              {"id", e.id},
              {"type", "error"}};
    }
    Json operator()(const Refusal& e) const {
      return {{"error", e.error}, {"errorKind", "notPermitted"}, {"id", e.id}, {"type", "error"}};
    }
    Json operator()(const PlainError& e) const {
      return {{"error", e.error}, {"id", e.id}, {"type", "error"}};
    }
    // A line that could not be parsed has no id to echo, so this reply goes without one.
    Json operator()(const BadLine& e) const { return {{"error", e.error}, {"type", "error"}}; }
  };
  return std::visit(Visitor{}, value);
}

Json result_reply(Json id, Json result) {
  return HelperReply{HelperReply::Result{std::move(id), std::move(result)}}.to_json();
}

Json error_reply(Json id, std::string text) {
  return HelperReply{HelperReply::PlainError{std::move(id), std::move(text)}}.to_json();
}

Json denied_reply(Json id, std::string text) {
  return HelperReply{HelperReply::Refusal{std::move(id), std::move(text)}}.to_json();
}

Json operation_error_reply(Json id, const brimfold::FileOpError& error) {
  return HelperReply{
      HelperReply::OperationError{std::move(id), error.message,
                                  error.kind == brimfold::FileOpError::Kind::NoSpace}}
      .to_json();
}

Json bad_line_reply(std::string_view reader_text) {
  return HelperReply{HelperReply::BadLine{"Invalid JSON: " + std::string(reader_text)}}.to_json();
}

// The last return takes whatever the three tests above leave over, so a new kind of outcome needs
// a test of its own or it is reported as cancelled.
Json outcome_json(const brimfold::CompressOutcome& outcome) {
  using O = brimfold::CompressOutcome;
  if (const auto* c = outcome.get_if<O::Compressed>()) {
    return {{"action", "compressed"},
            {"compressed", true},
            {"compressedSize", c->compressed_size},
            {"logicalSize", c->logical_size},
            {"originalSize", c->original_size}};
  }
  if (const auto* u = outcome.get_if<O::Unchanged>()) {
    // Nothing was rewritten, so both sizes carry the same number.
    return {{"action", "unchanged"},
            {"compressed", false},
            {"compressedSize", u->original_size},
            {"logicalSize", u->logical_size},
            {"originalSize", u->original_size},
            {"reason", std::string(brimfold::to_text(u->reason))}};
  }
  if (const auto* v = outcome.get_if<O::VerifyFailed>()) {
    return {{"action", "verifyFailed"},
            {"algo", v->algo},
            {"compressed", false},
            {"logicalSize", v->logical_size}};
  }
  return {{"action", "cancelled"}, {"compressed", false}};
}

// The engine names the sizes before and after `original_size` and `compressed_size`; the reply
// names the space before the restore "compressedSize" and the space after it "originalSize".
Json restore_result_json(const brimfold::RestoreOutcome& outcome) {
  // The names cross over here and cross back in read_restore_result. A restore that grew a file
  // from 40 to 100 bytes on disk has original_size 40 and compressed_size 100; it travels as
  // "compressedSize" 40 and "originalSize" 100.
  return {{"action", "restored"},
          {"compressed", false},
          {"compressedSize", outcome.original_size},
          {"originalSize", outcome.compressed_size}};
}

namespace {

std::string unreadable(const Json& result, const std::string& why) {
  // The replace handler puts a substitute character in place of invalid UTF-8, on which dump would
  // otherwise throw while an error is being reported.
  std::string shown = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  return "The helper's answer could not be read (" + why + "): " + shown;
}

// Points at the string inside `result`, without a copy, so it must not be used after that value is
// gone.
const std::string* text_member(const Json& result, const char* key) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it != result.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Negative, fractional and non-numeric values count as missing, so they are never turned into a
// huge unsigned size.
std::optional<std::uint64_t> size_member(const Json& result, const char* key) {
  if (!result.is_object()) return std::nullopt;
  const auto it = result.find(key);
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::expected<brimfold::CompressOutcome, std::string> read_compress_result(const Json& result) {
  using O = brimfold::CompressOutcome;
  const std::string* action = text_member(result, "action");
  if (action == nullptr) return std::unexpected(unreadable(result, "no action"));
  const auto original = size_member(result, "originalSize");
  // A missing logical size is no error: it falls back to the original size, then to 0. With
  // "originalSize" 4096 alone, both become 4096.
  const std::uint64_t logical = size_member(result, "logicalSize").value_or(original.value_or(0));
  auto missing = [&](const char* key) {
    return std::unexpected(unreadable(result, std::string("no size \"") + key + "\""));
  };
  // Handled before any size is asked for, because a cancelled result carries none.
  if (*action == "cancelled") return O::Cancelled{};
  if (*action == "compressed") {
    const auto compressed = size_member(result, "compressedSize");
    if (!original) return missing("originalSize");
    if (!compressed) return missing("compressedSize");
    return O::Compressed{logical, *original, *compressed};
  }
  if (*action == "verifyFailed") {
    const std::string* algo = text_member(result, "algo");
    // The failed check matters more than the algorithm's name, so a missing name does not make the
    // answer unreadable.
    return O::VerifyFailed{algo != nullptr ? *algo : "unknown", logical};
  }
  if (*action == "unchanged") {
    if (!original) return missing("originalSize");
    // A reason this program does not know still names an unchanged file.
    const std::string* reason = text_member(result, "reason");
    const auto parsed =
        reason != nullptr ? brimfold::parse_unchanged_reason(*reason) : std::nullopt;
    return O::Unchanged{logical, *original, parsed.value_or(brimfold::UnchangedReason::Skipped)};
  }
  return std::unexpected(unreadable(result, "unknown action"));
}

// There are three outcomes in two layers: an error text for an unreadable answer, an empty
// optional for a cancelled restore, and the sizes for a completed one. Callers must test both
// layers before using the sizes.
std::expected<std::optional<brimfold::RestoreOutcome>, std::string> read_restore_result(
    const Json& result) {
  const std::string* action = text_member(result, "action");
  if (action == nullptr) return std::unexpected(unreadable(result, "no action"));
  if (*action == "cancelled") return std::nullopt;
  if (*action != "restored") return std::unexpected(unreadable(result, "unknown action"));
  // The reply names the allocation before the restore "compressedSize", after it "originalSize".
  const auto before = size_member(result, "compressedSize");
  const auto after = size_member(result, "originalSize");
  if (!before) return std::unexpected(unreadable(result, "no size \"compressedSize\""));
  if (!after) return std::unexpected(unreadable(result, "no size \"originalSize\""));
  return brimfold::RestoreOutcome{*before, *after};
}

// The reply is paired with the request by order alone, as no id is compared. One connection must
// therefore carry one exchange at a time, and after an error it should not be reused, since a late
// reply would be taken for the answer to the next request.
std::expected<Json, IoError> helper_request(HelperConnection& connection, Json request) {
  if (auto w = write_json_line(connection.write_fd(), request); !w)
    return std::unexpected(w.error());
  auto line = read_line(connection.read_fd(), connection.read_buffer());
  if (!line) {
    const LineError& e = line.error();
    // Keeps the errno in the error, where helper_failure_text looks for ECONNRESET and EPIPE.
    if (e.fault == LineFault::Os) return std::unexpected(IoError::from_errno(e.os_error));
    return std::unexpected(IoError::message(
        e.fault == LineFault::LimitExceeded ? IoErrorKind::InvalidData : IoErrorKind::UnexpectedEof,
        e.text()));
  }
  // The stream ended before a line began, which means the daemon closed the connection; the wait
  // in close_helper_pool ends this way.
  if (!line->has_value()) {
    return std::unexpected(IoError::message(IoErrorKind::UnexpectedEof, "No response from server"));
  }
  // Tested ahead of the parser, so bad encoding is reported as such and not as a JSON syntax
  // error.
  if (!is_valid_utf8(**line)) {
    return std::unexpected(
        IoError::message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  auto parsed = parse_json_text(**line);
  if (!parsed) return std::unexpected(IoError::message(IoErrorKind::InvalidData, parsed.error()));
  return std::move(*parsed);
}

}  // namespace vortle::lib
