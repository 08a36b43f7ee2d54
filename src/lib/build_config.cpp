/*
 * Gathers the build's fixed values into one read-only object. Each macro below supplies a default
 * only when the build has not already defined it, so a compiler setting wins over the text here.
 */
#include "lib/build_config.h"

#ifndef VORTLE_VERSION
#define VORTLE_VERSION "1.0.3"
#endif
#ifndef VORTLE_UPDATE_ENDPOINT
#define VORTLE_UPDATE_ENDPOINT "https://updates.quillane.example/updates/{{target}}-{{arch}}.json"
#endif
#ifndef VORTLE_UPDATE_PUBKEY
#define VORTLE_UPDATE_PUBKEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkY3RDZCNUYzNkMzRUVFQgpSV1RyN3NNMlgydDlMN1Q5c1pZVDZ0L1lHMkFuVGpWM2RBV1Y0OTE5RVJUdzl5dU9Yb3p4NjN4TQo="
#endif
#ifndef VORTLE_UPDATE_RECOVERY_KEY
#define VORTLE_UPDATE_RECOVERY_KEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQwQzBFQjM3RkFFQ0E1NgpSV1JXeXE1L3N3NE10TVhPdWI5OXhaL2JrWHlJNW5lbUtuZndoM21rYnRCYkl2RnYwNk1OQmZrVAo="
#endif
#ifndef VORTLE_UPDATE_CA_FILE
#define VORTLE_UPDATE_CA_FILE ""
#endif

namespace vortle::app {

const BuildConfig& build_config() {
  // Built on the first call, which C++ makes safe against two threads arriving together, then
  // shared by reference for the rest of the run.
  static const BuildConfig config{
      .product_name = "Vortle",
      .version = VORTLE_VERSION,
      .identifier = "com.quillane.vortle",
      .update_endpoint = VORTLE_UPDATE_ENDPOINT,
      .update_pubkey = VORTLE_UPDATE_PUBKEY,
      .update_recovery_key = VORTLE_UPDATE_RECOVERY_KEY,
      .update_ca_file = VORTLE_UPDATE_CA_FILE,
  };
  return config;
}

}  // namespace vortle::app
