/*
 * Works out which treatment a file gets from the run's mode, its options and the path's extension.
 * choose_file_kind tests the image rules first and falls back to the native kinds, using
 * path_extension and parent_folder to take the path apart. Its answer feeds the space estimate and
 * has to match the route process_one_file really takes. No state is kept between calls.
 */
#include "lib/runs/process_kind.h"

#include "brimfold/src/fsops.h"
#include "images/library_package.h"

namespace vortle::app {

const char* file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::skip:
      return "skip";
    case FileKind::compress:
      return "compress";
    case FileKind::restore:
      return "restore";
    case FileKind::recompressJpeg:
      return "recompressJpeg";
    case FileKind::convertToJxl:
      return "convertToJxl";
    case FileKind::restoreFromJxl:
      return "restoreFromJxl";
  }
  return "skip";
}

bool is_image_kind(FileKind kind) {
  return kind == FileKind::recompressJpeg || kind == FileKind::convertToJxl ||
         kind == FileKind::restoreFromJxl;
}

std::string path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/Photo.JPG/" gives the name "Photo.JPG" and in the end
  // "jpg".
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.find_last_of('.');
  // A dot in first place marks a hidden file, not an extension: ".jpg" yields nothing, while
  // "a.tar.gz" yields "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!brimfold::is_valid_utf8(ext)) return {};
  // Only ASCII letters can make one of the extensions compared here; other characters are kept.
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  // The root keeps its slash: "/a.jpg" gives "/", "/x/a.jpg" gives "/x". The result is a view into
  // the argument and must not outlive it.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

FileKind choose_file_kind(std::string_view mode, const ProcessOptions& options,
                          std::string_view path) {
  // Any mode other than "compress" is treated as a restore.
  const bool compress_side = mode == "compress";
  if (options.imageCompressionEnabled) {
    const FileKind image =
        options.outputFormat == "jxl" ? FileKind::convertToJxl : FileKind::recompressJpeg;
    const std::string ext = path_extension(path);
    if (compress_side && (ext == "jpg" || ext == "jpeg")) {
      const std::string_view parent = parent_folder(path);
      // A photo inside a library or package leaves the image branch and gets the native kind, just
      // as photo_rule lets it through.
      if (parent.empty() || !images::is_in_library_or_package(parent)) return image;
    } else if (!compress_side && ext == "jxl") {
      return FileKind::restoreFromJxl;
    }
  }
  if (native_compression_off(options)) return FileKind::skip;
  return compress_side ? FileKind::compress : FileKind::restore;
}

}  // namespace vortle::app
