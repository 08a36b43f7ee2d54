// Narrow scan kernels: candidates judged over the row alone.
#include "vemra-lz/libzbitmap/zbm_scan.h"

// Each kernel fixes the template arguments of scan_rows at compile time, false and then the number
// in its own name, and passes s, t and r through unchanged.
void zbm_scan_rows_narrow_1(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<false, 1>(s, t, r);
}
void zbm_scan_rows_narrow_2(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<false, 2>(s, t, r);
}
void zbm_scan_rows_narrow_4(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<false, 4>(s, t, r);
}
void zbm_scan_rows_narrow_8(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<false, 8>(s, t, r);
}
// The third template argument stays at its default here; the wide _avx512 kernels set it to true.
void zbm_scan_rows_narrow_16(zbm_state* s, std::uint32_t* t, std::uint32_t* r) {
  zbm_detail::scan_rows<false, 16>(s, t, r);
}
