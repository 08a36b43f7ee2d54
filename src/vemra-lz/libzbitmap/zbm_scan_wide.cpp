// Wide scan kernels: candidates judged over the row and the row after it.
#include "vemra-lz/libzbitmap/zbm_scan.h"

void zbm_scan_rows_wide_1(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 1>(s, t, r);
}
void zbm_scan_rows_wide_2(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 2>(s, t, r);
}
void zbm_scan_rows_wide_4(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 4>(s, t, r);
}
void zbm_scan_rows_wide_8(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 8>(s, t, r);
}
void zbm_scan_rows_wide_16(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 16>(s, t, r);
}

// The same kernels with the candidate search on AVX-512.
void zbm_scan_rows_wide_4_avx512(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 4, true>(s, t, r);
}
void zbm_scan_rows_wide_8_avx512(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 8, true>(s, t, r);
}
void zbm_scan_rows_wide_16_avx512(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<true, 16, true>(s, t, r);
}
