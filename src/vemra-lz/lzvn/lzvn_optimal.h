#pragma once
// Optimal strategy of the LZVN encoder (levels 8 to 10).
//
// vemralzvn_encode_buffer_advanced calls vemralzvn_optimal_strategy after it
// has validated `params` and checked the scratch; afterwards it runs the hash
// strategy for comparison in the same scratch area, so the work area need not
// survive the call.

#include <cstdint>

struct vemralzvn_params;

// Encodes src (src_size <= 65536) into dst with the optimal parse. `scratch` is
// 8-byte aligned and holds at least vemralzvn_scratch_size(params) bytes: the
// strategy lays its work area out there, including a copy of the input followed
// by 32 zero bytes. Returns the length of a complete stream ending with the
// end-of-stream opcode, or 0 (dst is then to be ignored).
uint64_t vemralzvn_optimal_strategy(uint8_t* dst, uint64_t dst_capacity, const uint8_t* src,
                                    uint64_t src_size, const vemralzvn_params* params,
                                    void* scratch, uint64_t scratch_capacity);
