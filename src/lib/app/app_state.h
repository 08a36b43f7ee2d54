// What the dispatcher hands to command bodies beside their arguments: the shared job state, the
// pending update and the native dialogs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/runs/job_state.h"
#include "updates/available_update.h"

namespace vortle::updates {
struct InstallControl;
}

namespace vortle::app {

struct PendingUpdate {
  std::mutex mutex;
  std::optional<updates::AvailableUpdate> update;
  // The install under way, for a cancel to reach it; null when none runs.
  std::shared_ptr<updates::InstallControl> installing;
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
