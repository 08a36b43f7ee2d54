// The configuration fixed when the program is built.
#pragma once

#include <string>

namespace vortle::app {

struct BuildConfig {
  std::string product_name;
  std::string version;     // a semantic version, e.g. "1.0.3"
  std::string identifier;  // names the data and log folders
  // Updater settings; build settings so that tests never reach outside the machine.
  std::string update_endpoint;      // https URL with {{target}} and {{arch}}
  std::string update_pubkey;        // base64 of a minisign public-key file
  std::string update_recovery_key;  // base64 of the recovery minisign public-key file
  std::string update_ca_file;       // trusted CA bundle for the update host; empty: the system's
};

// The configuration of this build (values from the build settings).
const BuildConfig& build_config();

}  // namespace vortle::app
