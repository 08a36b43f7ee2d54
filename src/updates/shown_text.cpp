/*
 * Rewrites a text one character at a time into a bounded form for display. Well-formed UTF-8
 * sequences are copied whole, while control characters and bytes that start no such sequence
 * become escapes.
 */
#include "updates/shown_text.h"

namespace vortle::updates {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates), or 0.
std::size_t utf8_length(std::string_view s) {
  // Reads are unsigned so that the range checks hold where char is signed; `s` must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
  }
  if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
  if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
  if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string shown_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t shown = 0;
  while (!text.empty()) {
    // Tested only while input remains, so a text of exactly 120 characters gets no dots.
    if (shown == kShownLength) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t take = 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      // Escaping the backslash keeps a literal \n in the input distinct from an escaped newline.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = utf8_length(text); n > 0) {
      out.append(text.substr(0, n));
      take = n;
    } else {
      // Only this byte is consumed, so reading resumes at the next one: 0xc3 followed by A gives
      // \xc3A.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    text.remove_prefix(take);
    // An escape counts as one character, so the result can reach 120 * 4 + 3 = 483 bytes.
    ++shown;
  }
  return out;
}

}  // namespace vortle::updates
