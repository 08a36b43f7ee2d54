#include "vemra-lz/lzvn/lzvn_internal.h"

uint64_t vemralzvn_hash_encode(uint8_t*, uint64_t, const uint8_t*, uint64_t, int32_t, int32_t,
                               int32_t*, uint32_t*, uint16_t*) {
  return 0;
}

uint64_t vemralzvn_hash_encode_in(uint8_t*, uint64_t, const uint8_t*, uint64_t, int32_t, int32_t,
                                  void*) {
  return 0;
}
