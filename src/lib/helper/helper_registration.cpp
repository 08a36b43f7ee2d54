#include "lib/helper/helper_registration.h"

#include <optional>
#include <thread>

#include "platform/service_registry.h"

namespace vortle::lib {

using platform::NSError;
using platform::SMAppService;

namespace {

SMAppService helper_service() { return SMAppService::daemonServiceWithPlistName(kHelperPlistName); }

std::string description(const std::optional<NSError>& error) {
  return error ? error->localizedDescription : std::string("The operation couldn't be completed.");
}

}  // namespace

std::string status_text_for(long status) {
  switch (status) {
    case platform::SMAppServiceStatusNotRegistered:
      return "Status: Not Registered";
    case platform::SMAppServiceStatusEnabled:
      return "Status: Enabled";
    case platform::SMAppServiceStatusRequiresApproval:
      return "Status: Requires Approval";
    case platform::SMAppServiceStatusNotFound:
      return "Status: Not Found";
    default:
      return "Status: Unknown";
  }
}

std::string helper_status_text() { return status_text_for(helper_service().status()); }

std::string helper_state() {
  switch (helper_service().status()) {
    case platform::SMAppServiceStatusEnabled:
      return "enabled";
    case platform::SMAppServiceStatusRequiresApproval:
      return "requiresApproval";
    default:
      return "notInstalled";
  }
}

std::expected<std::string, std::string> unregister_helper() {
  std::optional<NSError> error;
  if (helper_service().unregisterAndReturnError(&error)) return "Successfully unregistered daemon.";
  return std::unexpected("Error: " + description(error));
}

std::expected<std::string, std::string> register_helper_service(std::chrono::milliseconds poll) {
  const SMAppService service = helper_service();
  std::optional<NSError> error;
  const bool registered = service.registerAndReturnError(&error);
  long status = service.status();
  for (int rereads = 0; (status == platform::SMAppServiceStatusNotRegistered ||
                         status == platform::SMAppServiceStatusNotFound) &&
                        rereads < 20;
       ++rereads) {
    std::this_thread::sleep_for(poll);
    status = service.status();
  }
  // The status decides before the error: a failed call may still have taken effect.
  if (status == platform::SMAppServiceStatusEnabled) return "enabled";
  if (status == platform::SMAppServiceStatusRequiresApproval) {
    SMAppService::openSystemSettingsLoginItems();
    return "requiresApproval";
  }
  if (!registered) return std::unexpected(description(error));
  return std::unexpected("Registration did not take effect (" + status_text_for(status) + ")");
}

std::expected<std::string, std::string> install_helper() { return register_helper_service(); }

std::string get_helper_status() { return helper_status_text(); }

std::expected<std::string, std::string> uninstall_helper() { return unregister_helper(); }

}  // namespace vortle::lib
