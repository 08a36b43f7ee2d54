// Recognising converted images by their trailer. The format, its writer and its reader live with
// the image conversion (images/trailer.h), which needs both sides; this is the measuring side's
// view of it.
#pragma once

#include <optional>
#include <string>

#include "images/trailer.h"

namespace vortle::measure {

using images::kTrailerSize;
using images::read_extension_marker;

// The extension a converted image will be restored to, or none for a file that this application
// did not convert (or that cannot be read).
std::optional<std::string> converted_image_extension(const std::string& path);

}  // namespace vortle::measure
