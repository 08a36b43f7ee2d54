// What the reader answers to a line that is not JSON: where the JSON reader stopped and what kind
// of fault it met there, never the text it stopped at. A token may be as long as the line (a
// number or a string cut off a megabyte on), and a reply that waits on a client that does not read
// must stay small.
#pragma once

#include <string>
#include <string_view>

#include "lib/helper/helper_wire.h"

namespace vortle::daemon {

// The description of the fault in `line`, which the JSON reader refused with `reader_error`: the
// reader's own words for the kind and the position, without the token it last read.
std::string bad_line_description(std::string_view line, std::string_view reader_error);

// The bad-line reply for `line`.
lib::Json bad_line_answer(std::string_view line, std::string_view reader_error);

}  // namespace vortle::daemon
