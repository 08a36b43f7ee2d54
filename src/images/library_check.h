// Whether a photo's folder lies in a media library, a document package or a code bundle, whose
// contents are never recompressed. The estimate keeps the application-wide version of this
// question; the image branches ask this one, which follows the same name rules (a folder named
// Library at any depth, /System, the library, package and bundle extensions). Linux has no
// package flag, so a folder that only the system's package query would call a package is outside.
#pragma once

#include <string_view>

namespace vortle::images {

bool in_library_or_package(std::string_view folder);

}  // namespace vortle::images
