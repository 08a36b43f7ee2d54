// The wide scan kernels' candidate search on AVX-512: sixteen candidate periods judged per step
// and the near scan over 64 periods at a time. Called only where vemra::vector_isa() answers
// AVX-512; it finds exactly the key that the AVX2 search finds.
#pragma once

#include <cstdint>

#define ZBM_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))

// The best candidate key of the row at `row` (period | row bitmap << 16 | rank << 24, the minimum
// over the candidates; 0xFFFFFFFF when none is usable): the recent periods 1 .. recent_tries, the
// entries of the row's eight buckets (`buckets`, kWays entries each, `here` the entry value of the
// row's position), every period with 8 <= p <= reach, and the near scan over 16 * near_groups
// periods from 8.
template <unsigned kWays>
ZBM_AVX512 std::uint32_t zbm_wide_search_avx512(const std::uint8_t* row, const std::uint32_t* table,
                                                const std::uint32_t* buckets, std::uint32_t here,
                                                std::uint32_t reach, const std::uint16_t* recent,
                                                std::uint32_t recent_tries,
                                                std::uint32_t near_groups);

extern template std::uint32_t zbm_wide_search_avx512<4>(const std::uint8_t*, const std::uint32_t*,
                                                        const std::uint32_t*, std::uint32_t,
                                                        std::uint32_t, const std::uint16_t*,
                                                        std::uint32_t, std::uint32_t);
extern template std::uint32_t zbm_wide_search_avx512<8>(const std::uint8_t*, const std::uint32_t*,
                                                        const std::uint32_t*, std::uint32_t,
                                                        std::uint32_t, const std::uint16_t*,
                                                        std::uint32_t, std::uint32_t);
extern template std::uint32_t zbm_wide_search_avx512<16>(const std::uint8_t*, const std::uint32_t*,
                                                         const std::uint32_t*, std::uint32_t,
                                                         std::uint32_t, const std::uint16_t*,
                                                         std::uint32_t, std::uint32_t);
