#include "vemra-lz/lzvn/lzvn_optimal.h"

#include "vemra-lz/lzvn/lzvn.h"

// Not written yet: answering 0 makes the caller keep the hash strategy's
// comparison run (or the literal-only form).
uint64_t vemralzvn_optimal_strategy(uint8_t*, uint64_t, const uint8_t*, uint64_t,
                                    const vemralzvn_params*, void*, uint64_t) {
  return 0;
}
