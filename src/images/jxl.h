// What a JPEG XL file holds beyond its image: whether it can be turned back into the JPEG it was
// made from.
#pragma once

#include <expected>
#include <string>

#include "images/paths.h"

namespace vortle::images {

// True when the file is a JPEG XL container with JPEG reconstruction data (a "jbrd" box, or a
// "brob" box holding one), from which djxl rebuilds the original JPEG byte for byte. A bare
// codestream or a container without that box decodes to a new, lossy JPEG only. Read through
// the platform, so a transparently compressed file is read as its original bytes.
std::expected<bool, OsError> has_jpeg_reconstruction(const std::string& path);

}  // namespace vortle::images
