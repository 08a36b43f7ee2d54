// The part of the WHATWG URL Standard that deciding whether to open a URL needs: parsing an
// absolute URL (no base) into its scheme, host and normalised serialization.
//
// Covered: scheme, userinfo, host (domains lower-cased, IPv4 in all its numeric forms, IPv6
// literals kept as written in lower case, forbidden code points refused), port with defaults
// dropped, path normalisation with "." and ".." segments and backslashes in special URLs, opaque
// paths, query and fragment, each with its percent-encode set. Not covered: internationalised
// domain names (a host with non-ASCII letters is refused as invalid) and IPv6 compression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortle::app {

struct ParsedUrl {
  std::string scheme;               // lower case, without the colon
  std::optional<std::string> host;  // absent for URLs without an authority (mailto:, javascript:)
  std::string href;                 // the normalised serialization
};

// Nothing when the text is no absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace vortle::app
