// What a processing run does with one file, decided without touching the file.
#pragma once

#include <string>
#include <string_view>

#include "lib/runs/process_options.h"

namespace vortle::app {

enum class FileKind { skip, compress, restore, recompressJpeg, convertToJxl, restoreFromJxl };

const char* file_kind_name(FileKind kind);
bool is_image_kind(FileKind kind);

// The lower-cased extension of the path's last component; empty when there is none (no dot, only
// a leading dot, "..", or bytes after the dot that are not UTF-8).
std::string path_extension(std::string_view path);

// The folder that holds `path`; empty when it has none.
std::string_view parent_folder(std::string_view path);

FileKind choose_file_kind(std::string_view mode, const ProcessOptions& options,
                          std::string_view path);

}  // namespace vortle::app
