// The application's shared job state: the processing run's slot, the current scan, the
// estimate's cancel flag, pause and the abort count. It lives with the runs because a run claims
// and clears its slot itself; the commands above reach it through Managed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brimfold/src/records.h"
#include "lib/helper/helper_client.h"
#include "scan/scan_list.h"

namespace vortle::app {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The control record of one processing run.
struct ProcessJob {
  std::shared_ptr<brimfold::FileProgress> progress = std::make_shared<brimfold::FileProgress>();
  Flag cancel = make_flag();
  // The cancel set of the run's helper connections; empty while the run has no helper pool.
  std::shared_ptr<lib::HelperCancelSet> helper_cancel;
};

// One scan and what it leaves behind.
struct ScanSlot {
  std::string scan_id;
  Flag stop_flag = make_flag();
  Flag estimate_flag = make_flag();
  std::shared_ptr<std::atomic<std::uint64_t>> event_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const scan::ScanList> stored_list;
};

struct AppState {
  struct {
    std::mutex mutex;
    std::shared_ptr<ProcessJob> job;
  } process_run;
  struct {
    std::mutex mutex;
    Flag flag;
  } estimate_cancel;
  struct {
    std::mutex mutex;
    std::optional<ScanSlot> slot;
  } current_scan;
  std::atomic<std::uint32_t> abort_count{0};
  std::atomic<bool> paused{false};
};

}  // namespace vortle::app
