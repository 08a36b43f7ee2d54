// `SMAppService`: registering, unregistering and querying a launch daemon of the application,
// and opening the Login Items settings.
//
// Emulated: Linux has no such service manager, so a small registry of our own stands in. Its
// folder is the setting VORTLE_SERVICE_REGISTRY (default /var/lib/vortle/service-registry); each
// service has a state file "<plist name>.state" there, lines of key=value:
//   status=N            the status the service reports (0 not registered, 1 enabled, 2 requires
//                       approval, 3 not found, any other value as it stands); no file means 0
//   onRegister=N        the status a successful registration leaves (default 2: the user must
//                       approve; an administrator approves by writing status=1)
//   registerError=TEXT  registration reports this failure and changes nothing
//   unregisterError=TEXT  unregistration reports this failure and changes nothing
// A missing registry folder is a service manager that cannot find the service: status 3, and
// registration and unregistration fail. Unregistering sets status 0. Opening the Login Items
// settings appends one line to "login-items-opened" in the folder.
#pragma once

#include <optional>
#include <string>

namespace vortle::platform {

inline constexpr const char* kServiceRegistryVariable = "VORTLE_SERVICE_REGISTRY";
inline constexpr const char* kDefaultServiceRegistry = "/var/lib/vortle/service-registry";

// The failure a service operation reports.
struct NSError {
  std::string localizedDescription;
};

enum SMAppServiceStatus : long {
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3,
};

class SMAppService {
 public:
  static SMAppService daemonServiceWithPlistName(std::string plist_name);

  long status() const;
  // True on success; on failure `error` (when given) receives the failure.
  bool registerAndReturnError(std::optional<NSError>* error) const;
  bool unregisterAndReturnError(std::optional<NSError>* error) const;

  static void openSystemSettingsLoginItems();

  // The registry folder in force now.
  static std::string registry_folder();

 private:
  explicit SMAppService(std::string name) : name_(std::move(name)) {}
  std::string state_path() const;
  std::string name_;
};

}  // namespace vortle::platform
