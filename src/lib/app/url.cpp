/*
 * Turns the text of a URL into a normalised form. parse_url takes the scheme from the front, cuts
 * off the fragment and then the query, and reads what remains as authority and path. Whether the
 * scheme is special (file, or one with a default port) decides later steps: which slashes count,
 * how the host is checked and what gets escaped. Hosts go through parse_host, which hands those
 * ending in a number to the IPv4 functions. A part that breaks the rules ends the parse with
 * nullopt; otherwise href is joined from the rewritten parts.
 */
#include "lib/app/url.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vortle::app {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: Path and SpecialQuery include Query, and Userinfo includes Path.
// '%' is in none of them, so text that is already escaped stays as it is: "%20" does not become
// "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

// Works byte by byte: a space (0x20) becomes "%20", and a UTF-8 character of two bytes becomes two
// escapes.
void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Decodes once and leaves a '%' without two hex digits after it in place. "%41" gives 4 * 16 + 1 =
// 65, the letter A.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      auto v = [](unsigned char h) { return is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10; };
      out += static_cast<char>(v(text[i + 1]) * 16 + v(text[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The -1 for other schemes can never equal a parsed port, so their ports are always written out.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme) >= 0; }

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x hex or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero, while a part that was empty from the start is refused above.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : part) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Checked after each digit, so v stays small enough that the next multiplication cannot wrap
    // 64 bits, however long the part is.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid part
  }
  return v;
}

// Returns at least one part, even for an empty text, so callers may use back() without a check.
// "a." gives "a" and an empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. "1.2.3" has three numbers, so the
  // last may go up to 65535, and the address comes out as 1.2.0.3.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 3) return std::nullopt;
    std::string out = "[";
    for (unsigned char c : input.substr(1, input.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
      out += lower(static_cast<char>(c));
    }
    return out + "]";
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host_char(c)) return std::nullopt;
    }
    encode_into(out, input, EncodeSet::C0);
    return out;
  }
  // Decoding comes before the character checks, so an escaped slash ("%2F") is refused like a
  // plain one. A '%' still present afterwards is refused too, which rules out double escaping.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // would need IDNA
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  // There is no way back to a domain name from here: a host that ends in a number is a valid IPv4
  // address or fails the whole URL.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a hierarchical URL, from its first slash (or an empty text) to its end.
std::string parse_path(std::string_view path, bool special) {
  std::vector<std::string> segments;
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    std::string_view seg = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the closing slash: "/a/b/.." becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, EncodeSet::Path);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // The views below all point into `text`, which must stay unchanged until href has been built.
  std::string_view in = text;

  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;

  ParsedUrl url;
  for (char c : in.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = in.substr(colon + 1);
  const bool special = is_special(url.scheme);

  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut before the query, because a '?' after the '#' belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string authority_text;
  bool has_authority = false;
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view h = rest.substr(0, end);
      rest.remove_prefix(end);
      std::string host;
      if (!h.empty()) {
        auto parsed = parse_host(h, true);
        if (!parsed) return std::nullopt;
        // For file URLs "localhost" means the same as no host, so both give the same href.
        host = *parsed == "localhost" ? "" : *parsed;
      }
      url.host = host;
    } else {
      url.host = "";
    }
    has_authority = true;
    authority_text = *url.host;
  } else if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    // Special schemes accept any number of slashes here, even none, and backslashes too; the
    // others have exactly two, as tested above.
    if (special) {
      while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string userinfo;
    // The last '@' ends the credentials, so in "a@b@c" the host is "c" and the earlier '@' is
    // escaped as "%40".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view cred = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string_view user = cred, pass;
      bool has_pass = false;
      if (auto c = cred.find(':'); c != std::string_view::npos) {
        user = cred.substr(0, c);
        pass = cred.substr(c + 1);
        // An empty password loses its colon: "user:@" is written as "user@".
        has_pass = !pass.empty();
      }
      encode_into(userinfo, user, EncodeSet::Userinfo);
      if (has_pass) {
        userinfo += ':';
        encode_into(userinfo, pass, EncodeSet::Userinfo);
      }
      if (!userinfo.empty()) userinfo += '@';
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    // A colon inside brackets belongs to the host: "[::1]" has no port, while "[::1]:80" has port
    // 80.
    const std::size_t bracket = authority.rfind(']');
    if (auto c = authority.rfind(':');
        c != std::string_view::npos && (bracket == std::string_view::npos || c > bracket)) {
      host_text = authority.substr(0, c);
      port_text = authority.substr(c + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      // An empty host passes only for a scheme that is not special, and only without credentials
      // or a port number.
      if (special || !userinfo.empty() || (has_port && !port_text.empty())) return std::nullopt;
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host = *host;
    }
    std::string port;
    if (has_port && !port_text.empty()) {
      std::uint32_t value = 0;
      for (unsigned char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested within the loop, so a long run of digits ends here before `value` can overflow.
        if (value > 65535) return std::nullopt;
      }
      // The default port is left out, also when written with leading zeros: "0443" is dropped for
      // https.
      if (static_cast<int>(value) != default_port(url.scheme)) port = ":" + std::to_string(value);
    }
    has_authority = true;
    authority_text = userinfo + *url.host + port;
  }

  url.href = url.scheme + ":";
  if (has_authority) {
    url.href += "//" + authority_text;
    // A special URL has a path of at least "/"; another one with nothing after its authority gets
    // none.
    if (special || !rest.empty()) url.href += parse_path(rest, special);
  } else if (!rest.empty() && rest[0] == '/') {
    url.href += parse_path(rest, false);
  } else {
    encode_into(url.href, rest, EncodeSet::C0);  // an opaque path
  }
  // The flags, not the lengths, decide: a lone '?' or '#' at the end is kept.
  if (has_query) {
    url.href += '?';
    encode_into(url.href, query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (has_fragment) {
    url.href += '#';
    encode_into(url.href, fragment, EncodeSet::Fragment);
  }
  return url;
}

}  // namespace vortle::app
