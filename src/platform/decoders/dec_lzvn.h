// The LZVN opcode interpreter, shared by the standalone LZVN stream and LZFSE's "bvxn" blocks.
#pragma once

#include <cstdint>

namespace vortle::platform::dec {

// Runs LZVN opcodes from ip up to iend, writing at op. Matches may reach back to obeg (the start
// of the whole output, which may lie before this stream); nothing is written at or past oend.
// Answers true when the end-of-stream opcode was consumed, with ip just past it and op past the
// last decoded byte; false for a malformed or truncated stream or an output that does not fit.
bool lzvn_run(const std::uint8_t*& ip, const std::uint8_t* iend, std::uint8_t* obeg,
              std::uint8_t*& op, std::uint8_t* oend);

}  // namespace vortle::platform::dec
