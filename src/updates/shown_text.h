// Texts from the update host or the archive (names, versions, comments, addresses) as an error
// may show them: cut to about 120 characters, control characters and bytes that are not UTF-8
// escaped, so a hostile text can neither flood the dialog nor write escape sequences into a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortle::updates {

inline constexpr std::size_t kShownLength = 120;

// `text` with \n, \r, \t, \\ and \" written so, other control characters and stray bytes as \xNN,
// and everything after the first `kShownLength` characters replaced by "...".
std::string shown_text(std::string_view text);

}  // namespace vortle::updates
