// The verification log: one JSON line per rewrite whose read-back did not match, appended to
// "verification-failures.jsonl" in the application's log folder and echoed on standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vortle::verify_log {

inline constexpr const char* kLogFileName = "verification-failures.jsonl";

// UTC as RFC 3339: a fraction only when the nanoseconds are not 0 (3, 6 or 9 digits, the fewest
// that are exact), always "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The record, keys in byte order. `path_text` is already UTF-8.
nlohmann::json failure_record(std::chrono::system_clock::time_point t, std::string_view check,
                              std::string_view path_text, std::string_view app_version,
                              nlohmann::json details);

// Prints "verification failure: {json}" on standard error and appends the line to the log in
// `log_dir` (created when missing) with one write. Failures are silent.
void append_verification_failure(const std::filesystem::path& log_dir, std::string_view app_version,
                                 std::string_view check, std::string_view path_text,
                                 nlohmann::json details);

}  // namespace vortle::verify_log
