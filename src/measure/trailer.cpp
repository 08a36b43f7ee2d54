/*
 * Passes on what the image code's marker reader finds, or none.
 */
#include "measure/trailer.h"

namespace vortle::measure {

std::optional<std::string> converted_image_extension(const std::string& path) {
  auto ext = images::read_extension_marker(path);
  if (!ext) return std::nullopt;
  return *ext;
}

}  // namespace vortle::measure
