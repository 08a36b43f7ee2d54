/*
 * Draws bytes from the kernel's random source and formats sixteen of them as UUID text.
 */
#include "platform/entropy.h"

#include <unistd.h>

namespace vortle::platform {

Status getentropy(void* buf, std::size_t n) {
  if (n > 256) return fail(EIO);
  if (::getentropy(buf, n) != 0) return last_error();
  return {};
}

Result<std::string> random_uuid() {
  unsigned char b[16];
  if (auto ok = getentropy(b, sizeof b); !ok) return std::unexpected(ok.error());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so 0xff turns into 0xbf and prints as "bf".
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte: groups of 8-4-4-4-12, 36 characters with the dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

}  // namespace vortle::platform
