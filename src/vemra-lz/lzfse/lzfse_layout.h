// Where things lie in the LZFSE scratch: the state, then one work area that holds the
// strategy's tables during the LZFSE attempt and the LZVN trial afterwards.
#pragma once

#include <cstdint>

#include "vemra-lz/lzfse/lzfse.h"
#include "vemra-lz/lzfse/lzfse_internal.h"

namespace vemralzfse_detail {

inline constexpr uint64_t kStateBytes = VEMRALZFSE_STATE_BYTES;
// The optimal strategy's work record, in front of its arrays.
inline constexpr uint64_t kOptimalRecordBytes = 6008;
// Room of the LZVN trial: LZVN scratch (rounded to 8), 12 header bytes, 4096 output bytes and
// the 4-byte end marker.
inline constexpr uint64_t kLvnHeader = 12;
inline constexpr uint64_t kLvnOutput = 4096;
inline constexpr uint64_t kLvnRoomDefault = 143376;
inline constexpr uint64_t kLvnRoomFast = 12304;

// Bytes of the work area the strategy of `p` needs during the LZFSE attempt.
uint64_t work_size(const vemralzfse_params& p);

}  // namespace vemralzfse_detail
