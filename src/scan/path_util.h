// Path helpers of the walker. Paths are raw byte strings (not necessarily UTF-8) and are compared
// component by component: repeated and trailing slashes do not matter, and /Usersx does not
// start with /Users.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vortle::scan {

// The components of a path: empty components and interior "." are dropped; a leading "/" is kept
// as the component "/".
std::vector<std::string_view> path_components(std::string_view path);

// One spelling per place: the components joined by single slashes ("/" for the root). Two paths
// are equal component-wise exactly when their normal forms are equal.
std::string normal_path(std::string_view path);

bool path_equal(std::string_view a, std::string_view b);

// Whether `prefix` is a component-wise prefix of `path` (equal paths included).
bool path_starts_with(std::string_view path, std::string_view prefix);

// What remains of `path` after the component-wise prefix `prefix`, as a relative path ("" when
// nothing remains); false when `prefix` is not a prefix.
bool path_strip_prefix(std::string_view path, std::string_view prefix, std::string& rest);

std::size_t path_component_count(std::string_view path);

// The parent folder of a path in normal form; false for "/" and for a single relative component.
bool path_parent(std::string_view path, std::string& parent);

// The last component ("" for "/").
std::string_view path_file_name(std::string_view path);

// The platform's path join: a `tail` beginning with "/" replaces `base`; otherwise a slash is put
// between them unless `base` is empty or already ends with one.
std::string path_join(std::string_view base, std::string_view tail);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vortle::scan
