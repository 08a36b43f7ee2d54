// Whether a folder lies inside a media library, a document package or a code bundle. Photos in
// such places are never recompressed or counted by the photo estimate. Answers are cached for the
// life of the process, because the same folders are asked about for every file they hold.
//
// Linux has no package flag on folders, so the answer rests on the name rules alone: a folder
// named Library at any depth, a System folder directly under the root, and the library, package
// and bundle extensions of the table below. A folder that only the system's package query would
// call a package counts as a plain folder here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vortle::images {

// Extensions of libraries (photo, video, music, audio), document packages, and code and plug-in
// bundles; compared ASCII case-insensitively.
inline constexpr std::array<std::string_view, 31> kLibraryPackageExtensions = {
    "photoslibrary", "photolibrary",  "migratedphotolibrary",
    "aplibrary",     "lrlibrary",     "lrdata",
    "fcpbundle",     "imovielibrary", "tvlibrary",
    "musiclibrary",  "logicx",        "band",
    "rtfd",          "pages",         "numbers",
    "key",           "scriv",         "graffle",
    "dtbase2",       "app",           "appex",
    "bundle",        "framework",     "plugin",
    "kext",          "xpc",           "component",
    "prefpane",      "saver",         "qlgenerator",
    "mdimporter"};

// Largest number of cached answers; the cache is emptied before a store that would exceed it.
inline constexpr std::size_t kLibraryCacheLimit = 100000;

// True when `folder` or any folder above it is a library or package. Thread-safe.
bool is_in_library_or_package(std::string_view folder);

// ---- Steps, open for the tests. ----

// The folder's own extension: none for "..", a name without a dot, or one whose only dot leads.
std::string_view folder_name_extension(std::string_view name);

// Whether the system marks the folder as a package (always false on this platform).
bool folder_has_package_flag(std::string_view folder);

// Entries in the answer cache now.
std::size_t library_cache_size();
void clear_library_cache();

}  // namespace vortle::images
