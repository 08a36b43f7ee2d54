// The update a check found, kept until the install command takes it.
#pragma once

#include <optional>
#include <string>

namespace vortle::updates {

struct AvailableUpdate {
  std::string version;          // the manifest's version
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive for this target and architecture
  std::string signature;  // base64 of the whole .minisig text
};

}  // namespace vortle::updates
