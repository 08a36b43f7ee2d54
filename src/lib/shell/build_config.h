// The configuration fixed when the program is built: identity, the one window, the content
// security policy and the update settings. Read at run time, never changed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortle::app {

struct WindowConfig {
  std::string label;  // "main"
  std::string title;  // the product name
  std::string page;   // the embedded asset the window opens
  int inner_width = 0;
  int inner_height = 0;
  bool resizable = true;
  bool drag_drop = true;  // files dropped on the window reach the page with their paths
};

struct BuildConfig {
  std::string product_name;
  std::string version;     // a semantic version, e.g. "1.0.3"
  std::string identifier;  // names the data and log folders
  std::string description;
  std::string authors;       // a build setting
  std::string package_name;  // a build setting
  WindowConfig window;
  // Content security policy directives in the order they are written out.
  std::vector<std::pair<std::string, std::string>> csp;
  // Updater settings; build settings so that tests never reach outside the machine.
  std::string update_endpoint;      // https URL with {{target}} and {{arch}}
  std::string update_pubkey;        // base64 of a minisign public-key file
  std::string update_recovery_key;  // base64 of the recovery minisign public-key file
  std::string update_ca_file;       // trusted CA bundle for the update host; empty: the system's
  bool update_placeholder_keys = false;  // built without release keys: updates are off
};

// The configuration of this build (values from the build settings).
const BuildConfig& build_config();

// The policy as one header value: "directive sources; directive sources; ...".
std::string content_security_policy(const BuildConfig& config);

}  // namespace vortle::app
