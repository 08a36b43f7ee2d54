// `SMAppService`: registering, unregistering and querying a launch daemon of the application,
// and opening the Login Items settings.
//
// Real equivalent: systemd. The helper is the unit pair "vortle-helper.socket" and
// "vortle-helper.service" (dist/systemd/ holds them, built into the program), installed in the
// unit folder VORTLE_SYSTEMD_UNIT_DIR (default /etc/systemd/system). Registering needs root, and a
// program that only root can change (platform/root_only_path.h), since root will run it: it
// writes both units with this program's own path in ExecStart and the helper's socket in
// ListenStream, enables the socket (the link in sockets.target.wants that `systemctl enable`
// makes) and, where a service manager runs, reloads it and starts the socket. Unregistering stops
// both, removes the link and the units. The status is read from the folder:
//   3 not found       the unit folder does not exist (no systemd here)
//   0 not registered  neither unit is installed, or one of them is masked
//   1 enabled         both units are installed and the socket is enabled
//   2 requires approval  anything between: installed but not enabled, or one unit missing
// A unit is installed when its file, or what its link leads to, is a unit file; a link that
// leads nowhere is none. A masked unit (a link to /dev/null or an empty file, as `systemctl
// mask` leaves it) is never started, so it is no install: registering refuses to write over it
// and unregistering leaves it, the mask being the administrator's.
// "Enabled" says what is installed, not that a daemon answers: the caller asks the daemon.
// A service manager runs when /run/systemd/system is a folder; VORTLE_SYSTEMCTL names the
// `systemctl` to run instead (and then counts as a running manager). There are no Login Items on
// Linux: opening them does nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vortle::platform {

inline constexpr const char* kUnitFolderVariable = "VORTLE_SYSTEMD_UNIT_DIR";
inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
inline constexpr const char* kSystemctlVariable = "VORTLE_SYSTEMCTL";
// Where the helper listens unless the variable names another socket.
inline constexpr const char* kHelperSocketVariable = "VORTLE_SOCKET_PATH";
inline constexpr const char* kDefaultHelperSocket = "/var/run/com.vortle.sock";
inline constexpr const char* kHelperSocketUnit = "vortle-helper.socket";
inline constexpr const char* kHelperServiceUnit = "vortle-helper.service";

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

// The two units as they are installed: the shipped ones with `program` started with --daemon and
// `socket_path` listened on (and handed to the daemon when it is not the default). A path that a
// unit file cannot carry as it is (blanks, quotes, '%', '$', '\', control characters, not
// absolute) is refused with a text.
struct HelperUnits {
  std::string socket;
  std::string service;
};
std::expected<HelperUnits, std::string> render_helper_units(const std::string& program,
                                                            const std::string& socket_path);

// The path of this program's executable file, or the failure's text.
std::expected<std::string, std::string> own_program_path();

// Whether a service manager runs that can start the socket (see above).
bool service_manager_runs();

// "UNIT is masked in FOLDER, so systemd never starts the helper" for the masked `units` (one or
// both, joined by "and"), and the command that unmasks them.
std::string masked_units_text(const std::vector<std::string>& units, const std::string& folder);
std::string unmask_command(const std::vector<std::string>& units);

class SMAppService {
 public:
  static SMAppService daemonServiceWithPlistName(std::string plist_name);

  long status() const;
  // The helper's units that are masked in the unit folder in force, socket first.
  std::vector<std::string> masked_units() const;
  // True on success; on failure `error` (when given) receives the failure. `socket_path` is
  // where the clients look for the helper.
  bool registerAndReturnError(std::optional<NSError>* error, const std::string& socket_path) const;
  bool unregisterAndReturnError(std::optional<NSError>* error) const;

  static void openSystemSettingsLoginItems();

  // The unit folder in force now.
  static std::string unit_folder();

 private:
  explicit SMAppService(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace vortle::platform
