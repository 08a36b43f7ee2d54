// Length of the header's frequency code.
#include "vemra-lz/lzfse/lzfse_internal.h"

uint32_t vemralzfse_freq_code_bits(uint32_t freq) {
  if (freq < 2) return 2;
  if (freq < 4) return 3;
  if (freq < 8) return 5;
  if (freq < 24) return 8;
  return 14;
}
