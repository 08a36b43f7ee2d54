// The helper protocol: the request that asks the daemon to compress or restore one file, its
// control messages, every reply shape with its result objects, and the client's exchange of one
// request for one reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brimfold/src/error.h"
#include "brimfold/src/records.h"
#include "lib/helper/helper_connection.h"
#include "lib/helper/helper_wire.h"

namespace vortle::lib {

// Control lines, never answered: cancel the connection's operations; stop the daemon.
inline constexpr std::string_view kCancelLine = "{\"type\":\"cancel\"}\n";
inline constexpr std::string_view kExitLine = "{\"type\":\"exit\"}\n";

inline constexpr std::uint8_t kDefaultRequestLevel = 9;

// Asks the daemon to compress or restore one file.
struct ProcessRequest {
  struct Options {
    std::uint32_t level = kDefaultRequestLevel;
    bool recompress = false;
    std::string algorithm = "default";  // sent for the record; the daemon does not read it
  };
  Json id;           // echoed in the reply
  std::string mode;  // "compress" or "restore"
  std::string path;
  std::optional<Options> options;  // absent: the daemon's defaults

  Json to_json() const;
};

// Reading a request as the daemon does: lenient about types, strict about names.
Json request_id(const Json& request);  // null when absent
// "file"."path" when it is text.
std::optional<std::string> request_path(const Json& request);
// "mode" when it is text, else empty.
std::string request_mode(const Json& request);
// "options"."level": a non-negative integer, above 255 taken as 255; otherwise 9.
std::uint8_t request_level(const Json& request);
// "options"."recompress" when it is a bool, else false.
bool request_recompress(const Json& request);
// Whether `value` is an object whose "type" is the text `type`.
bool has_type(const Json& value, std::string_view type);

// One reply line of the daemon.
struct HelperReply {
  struct Result {
    Json id;
    Json result;
  };
  // compress_path or restore_path failed.
  struct OperationError {
    Json id;
    std::string error;
    bool no_space = false;
  };
  // The caller lacks the right, or the path policy refused the file.
  struct Refusal {
    Json id;
    std::string error;
  };
  // A malformed request, a failed access check, an identity that could not be assumed.
  struct PlainError {
    Json id;
    std::string error;
  };
  // A line that was not JSON.
  struct BadLine {
    std::string error;
  };
  std::variant<Result, OperationError, Refusal, PlainError, BadLine> value;

  Json to_json() const;
};

Json result_reply(Json id, Json result);
Json error_reply(Json id, std::string text);
Json denied_reply(Json id, std::string text);
Json operation_error_reply(Json id, const brimfold::FileOpError& error);
// "Invalid JSON: " + the reader's description.
Json bad_line_reply(std::string_view reader_text);

Json outcome_json(const brimfold::CompressOutcome& outcome);
Json restore_result_json(const brimfold::RestoreOutcome& outcome);

// The client's reading of a reply's "result", the inverse of the two above. A result whose
// action is none of theirs, or that lacks a size its outcome is counted by (a non-negative
// integer), is not taken for an unchanged or restored file: the answer is why it could not be
// read ("The helper's answer could not be read (WHY): RESULT").
std::expected<brimfold::CompressOutcome, std::string> read_compress_result(const Json& result);
// A restore's result; nothing when the helper answered it as cancelled.
std::expected<std::optional<brimfold::RestoreOutcome>, std::string> read_restore_result(
    const Json& result);

// Writes the request as one line and reads one reply line through the connection's buffer; the
// reply whatever its type, or the failure: the OS error, "Line limit exceeded", "EOF before
// newline", "No response from server", invalid UTF-8, or the JSON reader's text.
std::expected<Json, brimfold::IoError> helper_request(HelperConnection& connection, Json request);

}  // namespace vortle::lib
