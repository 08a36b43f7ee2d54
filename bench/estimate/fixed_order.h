// The scan estimate fed with the tree's eligible files from one thread in path order: the same
// tree gives the same sample on every run, so the figures of two builds can be compared exactly
// (only the predicted time is measured, and varies).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FixedOrderLevel {
  int level;
  std::uint64_t saved, stderr_, sample;
  double predicted_seconds;
};

inline bool same_figures(const FixedOrderLevel& a, const FixedOrderLevel& b) {
  return a.level == b.level && a.saved == b.saved && a.stderr_ == b.stderr_ && a.sample == b.sample;
}

struct FixedOrderRun {
  std::vector<FixedOrderLevel> levels;
  bool failed = false;
  double total_seconds = 0;        // from the first file offered to the last record
  double after_close_seconds = 0;  // from the end of the feeding to the last record
  double cpu_seconds = 0;          // of the whole process over the same span
};

// One run over all the levels at once, as a graphical scan asks for them.
FixedOrderRun run_fixed_order(const std::string& tree, const std::vector<int>& levels);
