// The helper daemon: its listening socket (socket activation, an inherited descriptor, or a
// socket of its own at the helper socket path) and the accept loop that gives every connection
// its own thread, until a client sends the exit message.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "brimfold/src/staging.h"
#include "main/daemon/connection.h"

namespace vortle::daemon {

// The launchd socket entry of the helper's job.
inline constexpr const char* kHelperSocketName = "HelperSocket";

struct DaemonConfig {
  // The executable whose code a peer must run; absent: the daemon's own (/proc/self/exe).
  std::optional<std::string> required_executable;
  PolicySettings policy;
  ConnectionLimits limits;
  // Remove what killed operations left in the daemon's staging folders at start. Off for daemons
  // inside tests, which must not touch the staging files of other runs on the machine.
  bool sweep_staging = true;
  // Root's own state folder, which holds the record of the folders beside files where
  // operations may have staged (swept at start, whatever `sweep_staging` says); empty:
  // state_dir_setting(). Staging files younger than the age are never swept.
  std::string state_dir;
  std::chrono::seconds staging_min_age = brimfold::kStaleStagingAge;
};

// A number for LISTEN_FD: a whole decimal 32-bit value with an optional sign; nothing for any
// other text and for negative values, which name no descriptor.
std::optional<int> parse_listen_fd(const char* text);

class HelperDaemon {
 public:
  // Everything before the accept loop: SIGHUP ignored, the pool, the state folder, removing
  // TMPDIR, the peer rule, the listening socket; then the sweeps of what killed operations left
  // begin on a thread of their own. The failure is the message for standard error (with its
  // newline).
  static std::expected<HelperDaemon, std::string> start(const DaemonConfig& config);

  HelperDaemon(HelperDaemon&& other) noexcept;
  HelperDaemon(const HelperDaemon&) = delete;
  HelperDaemon& operator=(const HelperDaemon&) = delete;
  HelperDaemon& operator=(HelperDaemon&&) = delete;
  ~HelperDaemon();

  // The accept loop, at the utility class, until the stop flag is seen; then closes the listener
  // and lets the requests still running on other connections finish (within the drain time,
  // then cancelled) before it returns.
  void serve();

  // Stops a serving daemon from within the process, as an exit message does.
  void stop();

  const std::string& socket_path() const { return socket_path_; }

  // Returns once the sweeps that the start began are done. A stopped daemon ends them early
  // (what they did not reach stays recorded for the next start), and so does its destruction.
  void wait_for_start_sweeps();

 private:
  HelperDaemon() = default;
  void start_sweeps(const DaemonConfig& config, const std::string& old_tmpdir);
  std::string socket_path_;
  int listener_ = -1;
  std::shared_ptr<const PeerAuth> peer_auth_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  PolicySettings policy_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::thread sweeper_;
};

// `--daemon`: starts and serves; returns after the exit message, or ends the process with
// status 1 and a message on standard error when it cannot start (no listening socket, an unsafe
// state folder, threads that cannot be created).
void run_helper_daemon();

}  // namespace vortle::daemon
