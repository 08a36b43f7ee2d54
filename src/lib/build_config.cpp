#include "lib/build_config.h"

#ifndef VORTLE_VERSION
#define VORTLE_VERSION "1.0.3"
#endif
#ifndef VORTLE_UPDATE_ENDPOINT
#define VORTLE_UPDATE_ENDPOINT "https://updates.quillane.example/updates/{{target}}-{{arch}}.json"
#endif
#ifndef VORTLE_UPDATE_PUBKEY
#define VORTLE_UPDATE_PUBKEY ""
#endif
#ifndef VORTLE_UPDATE_RECOVERY_KEY
#define VORTLE_UPDATE_RECOVERY_KEY ""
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
      .update_endpoint = VORTLE_UPDATE_ENDPOINT,
      .update_pubkey = VORTLE_UPDATE_PUBKEY,
      .update_recovery_key = VORTLE_UPDATE_RECOVERY_KEY,
      .update_ca_file = VORTLE_UPDATE_CA_FILE,
  };
  return config;
}

}  // namespace vortle::app
