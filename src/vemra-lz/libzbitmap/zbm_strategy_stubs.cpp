// Stand-ins for the fast, append and beam strategies and the collect kernels until their modules
// land. The strategies answer "store the block", so those levels still write valid streams. The
// definitions are weak so that the real modules override them when both are linked; remove this
// file together with landing them.
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_strategies.h"

__attribute__((weak)) std::int32_t zbm_strategy_fast(zbm_state*) { return kZbmStore; }
__attribute__((weak)) std::int32_t zbm_strategy_append(zbm_state*) { return kZbmStore; }
__attribute__((weak)) std::int32_t zbm_strategy_beam(zbm_state*) { return kZbmStore; }

// Without candidate lists the collect parse is the wide parse.
__attribute__((weak)) void zbm_scan_rows_collect_1(zbm_state* s, std::uint32_t* t,
                                                   std::uint32_t* r) {
  zbm_scan_rows_wide_1(s, t, r);
}
__attribute__((weak)) void zbm_scan_rows_collect_2(zbm_state* s, std::uint32_t* t,
                                                   std::uint32_t* r) {
  zbm_scan_rows_wide_2(s, t, r);
}
__attribute__((weak)) void zbm_scan_rows_collect_4(zbm_state* s, std::uint32_t* t,
                                                   std::uint32_t* r) {
  zbm_scan_rows_wide_4(s, t, r);
}
__attribute__((weak)) void zbm_scan_rows_collect_8(zbm_state* s, std::uint32_t* t,
                                                   std::uint32_t* r) {
  zbm_scan_rows_wide_8(s, t, r);
}
__attribute__((weak)) void zbm_scan_rows_collect_16(zbm_state* s, std::uint32_t* t,
                                                    std::uint32_t* r) {
  zbm_scan_rows_wide_16(s, t, r);
}
