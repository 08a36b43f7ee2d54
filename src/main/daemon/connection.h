// One connection of the helper daemon: the peer check, then a reader that acts on control
// messages at once and queues every other message for the connection's worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "main/daemon/cancel_slot.h"
#include "main/daemon/registry.h"
#include "main/daemon/request_channel.h"
#include "main/daemon/staging_record.h"
#include "platform/peer_identity.h"

namespace vortle::daemon {

// The caller's ids as the peer check found them.
struct PeerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A peer that passed the check: its ids, and the handle on its process for a later look.
struct CheckedPeer {
  PeerIdentity ids;
  platform::AuditToken token;
};

// The rule by which a peer is admitted: its code must satisfy the requirement (by default the
// daemon's own designated requirement) and run no foreign code (peer_process.h); its ids come
// from the socket's peer credentials.
struct PeerAuth {
  platform::SecRequirement requirement;

  // The requirement of the running executable.
  static std::expected<PeerAuth, int> of_self();
  // The requirement of the executable at `path`, for a daemon that serves another program.
  static std::expected<PeerAuth, int> of_executable(const std::string& path);

  // The peer, or nothing when it fails the check.
  std::optional<CheckedPeer> check(int socket) const;
  // The same process, looked at again (it may have executed another program since it connected).
  bool still_admitted(const platform::AuditToken& token) const;
};

// How the worker chooses a policy.
struct PolicySettings {
  // The administrators' group: members acting on another user's file are served as root. Left
  // out, the daemon takes the machine's (platform/admin_group.h) at start; none there, nobody is
  // an administrator.
  std::optional<gid_t> admin_gid;
  // Where operations may have staged beside files, for the sweep at the next start.
  std::shared_ptr<StagingRecord> staging;
};

// What the accept loop hands to a connection thread; owned by that thread.
struct ConnectionContext {
  std::optional<std::string> socket_path;  // absent when the daemon's path is empty
  std::shared_ptr<const PeerAuth> peer_auth;
  std::shared_ptr<std::atomic<bool>> stop;
  PolicySettings policy;
  int socket = -1;
  int listener = -1;
  // The connection's place among the daemon's connections, and their limits.
  std::shared_ptr<ConnectionTicket> ticket;
  ConnectionLimits limits;
  // What the request lines of every connection hold.
  std::shared_ptr<HeldBytes> held;
};

// What the worker thread receives; owned by the worker, which closes `reply_fd` when it ends.
struct WorkerContext {
  std::shared_ptr<RequestChannel> channel;
  uid_t uid = 0;
  gid_t gid = 0;
  std::shared_ptr<CancelSlot> cancel;
  int reply_fd = -1;
  PolicySettings policy;
  // Told of every value the worker has finished with.
  std::shared_ptr<ConnectionTicket> ticket;
  // The daemon's stop flag: once it is set, no new operation starts.
  std::shared_ptr<std::atomic<bool>> stop;
  // Held for each whole reply line: the reader's bad-line replies and the worker's replies share
  // the socket and must not cut into each other.
  std::shared_ptr<std::mutex> write_lock = std::make_shared<std::mutex>();
  // How long one reply line may take to be taken.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(60)};
};

// Serves the connection until it ends; closes every descriptor of it.
void handle_helper_connection(ConnectionContext context);

}  // namespace vortle::daemon
