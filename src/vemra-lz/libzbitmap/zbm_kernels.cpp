// Kernel selection and the row range a kernel covers.
#include "vemra-lz/libzbitmap/zbm_kernels.h"

#include "vemra-lz/libzbitmap/zbm_strategies.h"

// Maps the state's collect flag, wide_kernels and ways, plus the process's instruction set, to one
// scan kernel, and counts the rows such a kernel may take from the current position; rows beyond
// that count are left to the caller.
zbm_scan_fn zbm_select_scan_kernel(const zbm_state* s) {
  return zbm_select_scan_kernel_for(s, vemra::vector_isa());
}

zbm_scan_fn zbm_select_scan_kernel_for(const zbm_state* s, vemra::VectorIsa isa) {
  const std::int32_t ways = s->params.ways;
  // Tested first, so a collect pass ignores both wide_kernels and the instruction set.
  if (s->collect == 1) {
    switch (ways) {
      case 1:
        return zbm_scan_rows_collect_1;
      case 2:
        return zbm_scan_rows_collect_2;
      case 4:
        return zbm_scan_rows_collect_4;
      case 8:
        return zbm_scan_rows_collect_8;
      default:
        return zbm_scan_rows_collect_16;
    }
  }
  if (s->params.wide_kernels == 1) {
    // Only the 4, 8 and 16 way searches have an AVX-512 form.
    const bool wide512 = isa == vemra::VectorIsa::Avx512;
    switch (ways) {
      case 1:
        return zbm_scan_rows_wide_1;
      case 2:
        return zbm_scan_rows_wide_2;
      case 4:
        return wide512 ? zbm_scan_rows_wide_4_avx512 : zbm_scan_rows_wide_4;
      case 8:
        return wide512 ? zbm_scan_rows_wide_8_avx512 : zbm_scan_rows_wide_8;
      default:
        return wide512 ? zbm_scan_rows_wide_16_avx512 : zbm_scan_rows_wide_16;
    }
  }
  switch (ways) {
    case 1:
      return zbm_scan_rows_narrow_1;
    case 2:
      return zbm_scan_rows_narrow_2;
    case 4:
      return zbm_scan_rows_narrow_4;
    case 8:
      return zbm_scan_rows_narrow_8;
    default:
      return zbm_scan_rows_narrow_16;
  }
}

std::uint32_t zbm_kernel_row_count(const zbm_state* s) {
  const std::uint64_t pos = s->src_done + s->block_pos;
  const std::uint32_t left = s->block_raw - s->block_pos;
  // Must come before the subtraction below, which is unsigned and would wrap near the end of the
  // input.
  if (pos < 8 || left < 8 || pos > s->src_size || s->src_size - pos < 16) return 0;
  // With src_size 100, pos 8 and 92 bytes left in the block, the input allows (100 - 8 - 16) / 8 +
  // 1 = 10 rows and the block 11, so 10 are taken; a row at 88 would have only 12 bytes.
  const std::uint64_t by_input = (s->src_size - pos - 16) / 8 + 1;
  const std::uint64_t by_block = left / 8;
  return static_cast<std::uint32_t>(by_block < by_input ? by_block : by_input);
}
