// The beam strategy's selection step (the block callback is declared with the other strategies).
#pragma once

#include <cstdint>

// One state of the beam, or a successor being selected.
struct zbm_trial {
  std::int64_t cost;     // estimated bits of the path so far
  std::uint16_t period;  // period of the path's last row
  std::uint16_t code;    // row code of the path's last row, 1023 for none yet
  std::uint16_t run;     // rows at the end of the path that carry that code
  std::uint8_t parent;   // index of the extended state in the previous row's beam
  std::uint8_t pad;
};

// Keeps the min(count, width) best trials in `out`, best first: lower cost, then longer run,
// then smaller period, then earlier in `trials`. Answers how many were kept. Widths above 16
// require 0 <= cost < 2^24 and run < 8192 of every trial (checked; a violation stops the
// process).
std::uint32_t zbm_beam_select(const zbm_trial* trials, std::uint32_t count, std::uint32_t width,
                              zbm_trial* out);
