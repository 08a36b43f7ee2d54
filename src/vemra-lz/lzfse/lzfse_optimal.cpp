#include "vemra-lz/lzfse/lzfse_optimal.h"

uint64_t vemralzfse_optimal_work_size(const vemralzfse_params* params) {
  (void)params;
  return 0;
}

vemralzfse_optimal_work* vemralzfse_optimal_setup(void* area, const vemralzfse_params* params) {
  (void)params;
  return static_cast<vemralzfse_optimal_work*>(area);
}

int32_t vemralzfse_optimal_encode(vemralzfse_state* state) {
  (void)state;
  return -3;
}
