// A plain scalar scan kernel, written for clarity rather than speed, that the vector kernels
// are checked against. One member for both families, selected by `wide`.
#pragma once

#include <cstdint>

#include "vemra-lz/libzbitmap/zbm_state.h"

void reference_scan_rows(zbm_state* s, bool wide, std::uint32_t* prev_token, std::uint32_t* run);
