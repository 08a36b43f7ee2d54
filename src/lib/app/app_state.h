// The application's shared job state and the other managed objects that commands receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimfold/src/records.h"
#include "lib/helper/helper_client.h"
#include "scan/scan_list.h"
#include "updates/available_update.h"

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

struct PendingUpdate {
  std::mutex mutex;
  std::optional<updates::AvailableUpdate> update;
};

class Shell;
struct AppHandle;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Outcome of a picker: nothing chosen, the chosen paths, or an error text.
struct PickResult {
  enum class Kind { cancelled, chosen, failed } kind = Kind::cancelled;
  std::vector<std::string> paths;
  std::string error;
};

// The native file dialogs. `pick_files` with `multiple` set and no filters uses the own panel,
// where files and folders may both be chosen.
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual PickResult pick_files(Shell& shell, const std::optional<std::string>& title,
                                const std::vector<FileFilter>& filters, bool multiple) = 0;
  virtual PickResult pick_directories(Shell& shell, const std::optional<std::string>& title) = 0;
};

// Everything the dispatcher hands to bodies beside the call's own arguments.
struct Managed {
  AppState& state;
  std::shared_ptr<DialogService> dialogs;
  PendingUpdate& pending;
  Shell& shell;
};

}  // namespace vortle::app
