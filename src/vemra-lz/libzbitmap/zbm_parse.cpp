// Greedy row parse (placeholder until the parse lands: every block is stored).
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

std::int32_t zbm_strategy_default(zbm_state*) { return kZbmStore; }
void zbm_scan_rows_wide_1(zbm_state*, std::uint32_t*, std::uint32_t*) {}
void zbm_scan_rows_wide_2(zbm_state*, std::uint32_t*, std::uint32_t*) {}
void zbm_scan_rows_wide_4(zbm_state*, std::uint32_t*, std::uint32_t*) {}
void zbm_scan_rows_wide_8(zbm_state*, std::uint32_t*, std::uint32_t*) {}
void zbm_scan_rows_wide_16(zbm_state*, std::uint32_t*, std::uint32_t*) {}
