/*
 * Draws 16 random bytes, writes them as 20 printable characters and compares such texts without
 * stopping at the first difference.
 */
#include "main/window/invoke_key.h"

#include <array>

#include "platform/entropy.h"

namespace vortle::window {

namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                      (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
    char group[5];
    // The remainder is the last digit, so the group fills from its end: the value 85 gives
    // "00010". Five digits are enough because 85^5 exceeds 2^32.
    for (int d = 4; d >= 0; --d) {
      group[d] = kZ85[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::getentropy(bytes.data(), bytes.size())) return std::nullopt;
  return z85_encode(bytes);
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in one byte and no position ends the loop early; only unequal lengths
  // return sooner.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vortle::window
