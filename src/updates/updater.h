// The updater: checks the update endpoint's manifest, downloads the archive it names, verifies its
// minisign signature and puts the new program in place of the installed one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // The whole download of the archive: this margin plus the time its announced length (or
  // `max_download` when none is announced) takes at `download_rate` bytes a second. A host just
  // above the speed floor cannot hold an install for days.
  std::chrono::milliseconds download_margin{std::chrono::minutes(2)};
  std::uint64_t download_rate = 64 * 1024;
  // Flushes an open file to the disk (fsync); a test may put a failing one in its place.
  std::function<int(int)> sync_file{};
  UnpackLimits unpack_limits{};
  // The build carries only its placeholder keys, which no release is signed with: creating an
  // updater fails and says so.
  bool placeholder_keys = false;
};

struct UpdateError {
  // `download`: the archive did not arrive whole (its request failed or was refused), before
  // anything could be verified. `release`: the signature holds, but its signed comment names
  // another release; another key's signature could not change that.
  enum class Kind { signature, release, download, cancelled, other } kind = Kind::other;
  std::string text;
};

inline constexpr const char* kUpdateCancelled = "The update was cancelled.";

// Where an install is, as it tells its watcher.
struct InstallProgress {
  enum class Phase { downloading, unpacking, installing } phase = Phase::downloading;
  std::uint64_t received = 0;  // archive bytes so far
  std::int64_t total = -1;     // the archive's announced length; -1: not announced
};

// Shared by an install and whoever watches it: progress goes out, a cancel comes in. A cancel
// ends the install, staging folder removed, until the new program starts moving into place;
// after that it has no effect.
struct InstallControl {
  std::atomic<bool> cancel{false};
  std::function<void(const InstallProgress&)> on_progress;  // called on the installing thread
};

class Updater {
 public:
  static std::expected<Updater, std::string> create(UpdaterConfig config);

  // An update newer than the running version, nothing, or the error text. A set `stop` ends the
  // request at once.
  std::expected<std::optional<AvailableUpdate>, std::string> check(
      const std::atomic<bool>* stop = nullptr) const;
  // Downloads into a staging folder beside the installed program, verifies what arrives with
  // this updater's key and that its signed trusted comment names this release ("vortle VERSION
  // TARGET-ARCH", newer than the running version), unpacks it there, checks that the new program
  // can start here and swaps it in with one rename. A single-file program comes with its window
  // module (window_module_file.h), which moves in beside it first. The installed program is
  // untouched, no new module left, and the staging folder removed on every failure.
  // The new program is flushed to the disk before it moves into place and its folder after, so
  // that a success is on the disk; a failed flush is an error that leaves the old program.
  std::expected<void, UpdateError> download_and_install(const AvailableUpdate& update,
                                                        InstallControl* control = nullptr) const;

  // Whether the update's signature names this updater's key (without which no download can
  // verify), or why not, in the verifier's words.
  std::expected<void, std::string> signature_names_key(const AvailableUpdate& update) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

}  // namespace vortle::updates
