// The strict test of a path that an administrator asks the daemon to work on as root: no links on
// the way, one regular file with a single link, in a folder only root can change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortle::daemon {

// The reason the path is refused, or nothing when it passes:
// "not an absolute path", "the path goes through a symlink or is not canonical",
// "not a regular file with a single link", "its folder can be written by someone other than
// root", or the text of the OS error that stopped the test.
std::optional<std::string> strict_path_refusal(const std::string& path);

// Whether two absolute paths name the same components: repeated slashes, a trailing slash and
// "." components do not count; every other difference does.
bool same_components(std::string_view a, std::string_view b);

}  // namespace vortle::daemon
