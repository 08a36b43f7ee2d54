// Path and byte helpers of the image branches. Paths are raw bytes; they become text only where
// they are shown, as UTF-8 with U+FFFD for invalid sequences.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qos/tool_process.h"

namespace vortle::images {

using qos::OsError;

// The last component ("" for a path ending in "/" or empty).
std::string_view file_name(std::string_view path);
// The parent folder, or none when the path has no folder part ("a.jpg", "/").
std::optional<std::string> parent_folder(std::string_view path);
// The folder the file really lies in, as an absolute path: an absolute path's parent as written;
// for a relative path ("x.jpg", "./x.jpg", "../x.jpg") its folder resolved against the current
// working folder, so that the library and package test sees the folders above it. None only for
// "/" itself.
std::optional<std::string> absolute_parent_folder(std::string_view path);
// The bytes after the last dot of the file name; none when the name has no dot, its only dot is
// the first byte, or it is "..".
std::optional<std::string> extension(std::string_view path);
// The path with its extension replaced, or added when it has none.
std::string with_extension(std::string_view path, std::string_view ext);
// The path with its last component replaced by `name`.
std::string with_file_name(std::string_view path, std::string_view name);

std::string utf8_lossy(std::string_view bytes);
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The folder for trial and script files: TMPDIR when set (and not empty), else "/tmp". (The
// system's per-user folder from confstr has no counterpart here.)
std::string temp_folder();

// The whole file as the system reads it (a transparently compressed file yields its original
// bytes).
std::expected<std::string, OsError> read_whole_file(const std::string& path);

// ".vl-" + 32 lower-case hex digits of a random version-4 UUID. A failing random source ends
// the process.
std::string random_temp_name(std::string_view ext);

}  // namespace vortle::images
