// Symbols, base values and extra bits of the LZFSE alphabets, and the header's frequency code.
#include <bit>

#include "vemra-lz/lzfse/lzfse_internal.h"

uint32_t vemralzfse_l_symbol(uint32_t l) {
  if (l < 16) return l;
  if (l < 20) return 16;
  if (l < 28) return 17;
  if (l < 60) return 18;
  return 19;
}

uint32_t vemralzfse_m_symbol(uint32_t m) {
  if (m < 16) return m;
  if (m < 24) return 16;
  if (m < 56) return 17;
  if (m < 312) return 18;
  return 19;
}

uint32_t vemralzfse_d_symbol(uint32_t d) {
  const uint32_t t = d + 4;
  const uint32_t k = 31 - static_cast<uint32_t>(std::countl_zero(t));
  return 4 * (k - 2) + ((t >> (k - 2)) & 3);
}

uint32_t vemralzfse_freq_code_bits(uint32_t freq) {
  if (freq < 2) return 2;
  if (freq < 4) return 3;
  if (freq < 8) return 5;
  if (freq < 24) return 8;
  return 14;
}
