// The updater: checks the update endpoint's manifest, downloads the archive it names, verifies its
// minisign signature and puts the new program in place of the installed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updates/available_update.h"
#include "updates/unpack.h"

namespace vortle::updates {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https URLs with {{target}} and {{arch}}
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string ca_file;                 // trusted CAs; empty: the system's
  std::string current_version;
  std::filesystem::path install_path;  // the installed program (a file or a bundle folder)
  std::string target = "linux";
  std::string arch = "x86_64";
  std::uint64_t max_download = 1ull << 30;
  // Limits of each request (the check's and the download's): time to connect, longest time
  // without anything arriving once connected, and the lowest speed kept up over a whole
  // `low_speed_time`.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_time{std::chrono::seconds(30)};
  // The whole check of one endpoint, connection included.
  std::chrono::milliseconds check_deadline{std::chrono::seconds(60)};
  UnpackLimits unpack_limits{};
  // The build carries only its placeholder keys, which no release is signed with: creating an
  // updater fails and says so.
  bool placeholder_keys = false;
};

struct UpdateError {
  enum class Kind { signature, other } kind = Kind::other;
  std::string text;
};

class Updater {
 public:
  static std::expected<Updater, std::string> create(UpdaterConfig config);

  // An update newer than the running version, nothing, or the error text.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;
  // Downloads into a staging folder beside the installed program, verifies what arrives with
  // this updater's key and that its signed trusted comment names this release ("vortle VERSION
  // TARGET-ARCH", newer than the running version), unpacks it there, checks that the new program
  // can start here and swaps it in with one rename. The installed program is untouched and the
  // staging folder removed on every failure.
  std::expected<void, UpdateError> download_and_install(const AvailableUpdate& update) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

}  // namespace vortle::updates
