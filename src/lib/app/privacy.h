// The privacy permission probes: Full Disk Access by trying to open files only a holder of the
// grant may open, App Management by reading the privacy system's TCC databases with sqlite3.
//
// Here the fixed system paths lie under a configurable root (VORTLE_PRIVACY_ROOT, "/" when unset)
// and the tools are configurable (VORTLE_SQLITE3, default /usr/bin/sqlite3; VORTLE_LSOF, default
// /usr/bin/lsof, where Debian installs it). A database that does not exist cannot be read, which
// gives the answers the system gives for a missing database.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vortle::app {

inline constexpr const char* kPrivacyRootVariable = "VORTLE_PRIVACY_ROOT";
inline constexpr const char* kSqlite3Variable = "VORTLE_SQLITE3";
inline constexpr const char* kLsofVariable = "VORTLE_LSOF";

inline constexpr std::string_view kSystemTccDb =
    "/Library/Application Support/com.apple.TCC/TCC.db";
inline constexpr std::string_view kUserTccDb = "~/Library/Application Support/com.apple.TCC/TCC.db";
inline constexpr std::string_view kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The write-once list of user TCC databases found through the privacy daemon's open files.
class TccDatabaseCache {
 public:
  // Empty until a discovery found at least one database.
  std::vector<std::string> get() const;
  // Keeps the first non-empty list; later ones are dropped.
  void offer(const std::vector<std::string>& found);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> databases_;
};

struct PrivacyEnvironment {
  std::string root;  // prefix of the fixed system paths; empty for "/"
  std::string sqlite3 = "/usr/bin/sqlite3";
  std::string lsof = "/usr/bin/lsof";
  std::shared_ptr<TccDatabaseCache> cache = std::make_shared<TccDatabaseCache>();

  // The system path `fixed` (absolute) under the root.
  std::string system_path(std::string_view fixed) const;
};

// The environment from the settings above, with the process-wide cache.
const PrivacyEnvironment& default_privacy_environment();

// The system TCC database, the Time Machine preferences and ~/Library/Mail, in this order.
std::vector<std::string> full_disk_access_probes(const PrivacyEnvironment& env);
// False as soon as one probe is refused with EPERM; every other failure is no refusal.
bool has_full_disk_access(const PrivacyEnvironment& env);

// The query of the App Management entry of `bundle_id` (apostrophes doubled).
std::string app_management_query(std::string_view bundle_id);

using AuthValues = std::vector<int>;
// One trimmed line as a signed 32-bit decimal, or nothing.
std::expected<int, std::monostate> parse_auth_values(std::string_view line);
// Runs sqlite3 -readonly DB QUERY; an error when it cannot start, does not exit with 0, or a
// line does not parse.
std::expected<AuthValues, std::monostate> query_tcc_auth_values(const PrivacyEnvironment& env,
                                                                const std::string& database,
                                                                const std::string& query);
// The user TCC databases that this user's tccd has open, as lsof lists them.
std::vector<std::string> find_tcc_databases(const PrivacyEnvironment& env);
// The lines of lsof's field output that name a user TCC database, without repeats.
std::vector<std::string> tcc_databases_in_lsof_output(std::string_view output);

// "on", "off" or "unknown".
std::string app_management_state(const PrivacyEnvironment& env, std::string_view bundle_id);

}  // namespace vortle::app
