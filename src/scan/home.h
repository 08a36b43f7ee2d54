// The home-folder expansion of the paths users give (a service of the application backend,
// needed here because the walker expands its roots itself).
#pragma once

#include <string>
#include <string_view>

namespace vortle::scan {

// "~/rest" becomes HOME joined with rest when HOME is set, valid UTF-8 and not empty; any other
// text (no "~/" prefix, a lone "~", no usable HOME) is answered unchanged.
std::string expand_home_path(std::string_view path);

}  // namespace vortle::scan
