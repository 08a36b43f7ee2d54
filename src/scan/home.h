// The home-folder expansion of the paths users give (a service of the application backend,
// needed here because the walker expands its roots itself).
#pragma once

#include <string>
#include <string_view>

namespace vortle::scan {

// "~/rest" becomes HOME joined with rest when HOME is set, valid UTF-8 and not empty; any other
// text (no "~/" prefix, a lone "~", no usable HOME) is answered unchanged.
std::string expand_home_path(std::string_view path);

// The expansion of a walk's root: as expand_home_path, but when HOME is unusable the account's
// own home folder from the user database stands in, so that a program started without HOME (a
// service, `env -i`) still reaches the user's folders rather than leaving "~/..." relative.
std::string expand_root_home_path(std::string_view path);

}  // namespace vortle::scan
