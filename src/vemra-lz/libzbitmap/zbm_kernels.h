// Scan kernels of the greedy row parse: the bulk of a block's rows, one member per bucket width
// of the main hash table. A kernel handles every full row of the block that starts at stream
// position 8 or later and has at least 16 input bytes from its start; it records each row's token
// and period, keeps the token counts and recent periods, and enters the row in the hash tables.
// prev_token / run: the last recorded row's token index (0xFFFFFFFF for none) and its run length.
#pragma once

#include <cstdint>

#include "vemra-lz/isa/vector_isa.h"
#include "vemra-lz/libzbitmap/zbm_state.h"

// Wide family: candidates judged over the row and the next row.
void zbm_scan_rows_wide_1(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_2(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_4(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_8(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_16(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// Wide members whose candidate search runs on AVX-512; the same rows as their AVX2 twins.
void zbm_scan_rows_wide_4_avx512(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_8_avx512(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_wide_16_avx512(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// Narrow family: candidates judged over the row alone.
void zbm_scan_rows_narrow_1(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_narrow_2(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_narrow_4(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_narrow_8(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);
void zbm_scan_rows_narrow_16(zbm_state* s, std::uint32_t* prev_token, std::uint32_t* run);

// The member the parse calls: collect family in a collect pass, else wide or narrow by
// wide_kernels; ways 1, 2, 4, 8 pick their member, any other value the 16-way one.
zbm_scan_fn zbm_select_scan_kernel(const zbm_state* s);

// The same choice for a given instruction set (zbm_select_scan_kernel takes the process's).
zbm_scan_fn zbm_select_scan_kernel_for(const zbm_state* s, vemra::VectorIsa isa);

// Number of rows a kernel handles from the state's current row.
std::uint32_t zbm_kernel_row_count(const zbm_state* s);
