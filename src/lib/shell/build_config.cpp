#include "lib/shell/build_config.h"

// Build settings (CMake cache variables of the same names); the defaults keep a plain build
// from reaching any real host.
// The version has no default here: a program that guessed its version would be offered its own
// release for ever, or refuse the next one.
#ifndef VORTLE_VERSION
#error "VORTLE_VERSION must be defined by the build (the CMake cache variable of that name)"
#endif
#ifndef VORTLE_AUTHORS
#define VORTLE_AUTHORS "Quillane"
#endif
#ifndef VORTLE_PACKAGE_NAME
#define VORTLE_PACKAGE_NAME "vortle"
#endif
#ifndef VORTLE_UPDATE_ENDPOINT
#define VORTLE_UPDATE_ENDPOINT "https://updates.quillane.example/updates/{{target}}-{{arch}}.json"
#endif
#ifndef VORTLE_UPDATE_PUBKEY
#define VORTLE_UPDATE_PUBKEY_BUILT_IN 1
#define VORTLE_UPDATE_PUBKEY                                                                       \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkY3RDZCNUYzNkMzRUVFQgpSV1RyN3NNMlgydDlMN1" \
  "Q5c1pZVDZ0L1lHMkFuVGpWM2RBV1Y0OTE5RVJUdzl5dU9Yb3p4NjN4TQo="
#endif
#ifndef VORTLE_UPDATE_RECOVERY_KEY
#define VORTLE_UPDATE_RECOVERY_KEY_BUILT_IN 1
#define VORTLE_UPDATE_RECOVERY_KEY                                                                 \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQwQzBFQjM3RkFFQ0E1NgpSV1JXeXE1L3N3NE10TV" \
  "hPdWI5OXhaL2JrWHlJNW5lbUtuZndoM21rYnRCYkl2RnYwNk1OQmZrVAo="
#endif
// The built-in keys have no secret half anywhere: with neither key set, nothing can be verified.
#if defined(VORTLE_UPDATE_PUBKEY_BUILT_IN) && defined(VORTLE_UPDATE_RECOVERY_KEY_BUILT_IN)
#define VORTLE_UPDATE_PLACEHOLDER_KEYS true
#else
#define VORTLE_UPDATE_PLACEHOLDER_KEYS false
#endif
#ifndef VORTLE_UPDATE_CA_FILE
#define VORTLE_UPDATE_CA_FILE ""
#endif

namespace vortle::app {

const BuildConfig& build_config() {
  static const BuildConfig config{
      .product_name = "Vortle",
      .version = VORTLE_VERSION,
      .identifier = "com.quillane.vortle",
      .description = "Vortle: lossless OS-level disk compression",
      .authors = VORTLE_AUTHORS,
      .package_name = VORTLE_PACKAGE_NAME,
      .window =
          {
              .label = "main",
              .title = "Vortle",
              .page = "/index.html",
              .inner_width = 880,
              .inner_height = 600,
          },
      // The shell talks to the page through script messages, not through a loopback origin, so
      // the policy names no IPC or asset origin of its own.
      .csp =
          {
              {"base-uri", "'self'"},
              {"connect-src", "'self' ipc:"},
              {"default-src", "'self' ipc:"},
              {"font-src", "'self' data:"},
              {"img-src", "'self' data: blob: asset:"},
              {"object-src", "'none'"},
              {"script-src", "'self'"},
              {"style-src", "'self' 'unsafe-inline'"},
          },
      .update_endpoint = VORTLE_UPDATE_ENDPOINT,
      .update_pubkey = VORTLE_UPDATE_PUBKEY,
      .update_recovery_key = VORTLE_UPDATE_RECOVERY_KEY,
      .update_ca_file = VORTLE_UPDATE_CA_FILE,
      .update_placeholder_keys = VORTLE_UPDATE_PLACEHOLDER_KEYS,
  };
  return config;
}

std::string content_security_policy(const BuildConfig& config) {
  std::string out;
  for (const auto& [name, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

}  // namespace vortle::app
