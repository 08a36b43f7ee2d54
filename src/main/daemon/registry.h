// The daemon's live connections: how many each user holds (a cap per user and in total), which
// of them have requests queued or running, and the stop of a daemon that lets running requests
// finish before the process ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/helper/helper_wire.h"
#include "main/daemon/cancel_slot.h"
#include "main/daemon/request_channel.h"

namespace vortle::daemon {

struct ConnectionLimits {
  // Connections served at once, in total and for one user id. A processing run opens one per
  // file in flight (one per processor), the single-file commands one each.
  std::size_t total = 256;
  std::size_t per_user = 64;
  // Places of the total that only root may take, and below them places that only a user holding
  // no connection may take: users who fill the rest lock out neither root nor a newcomer.
  std::size_t kept_for_root = 16;
  std::size_t kept_for_newcomers = 16;
  // A connection that has sent no complete line for this long while nothing of it is queued or
  // running is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Bytes of request lines one connection, and all of them together, may have waiting for or
  // held by their workers; past them a connection is not read until its worker catches up (one
  // line is always let through to a connection that holds none). A line is queued in its
  // compact form, which the bounds below keep small whatever the text sent.
  std::size_t queued_bytes = 1u << 20;
  std::size_t total_queued_bytes = 32u << 20;
  // What one request may hold once parsed.
  lib::JsonBounds request_bounds;
  // A reply line not wholly taken by the client within this time ends the connection, however
  // little the client takes now and then.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(60)};
  // After an exit message: how long running requests may go on, then how long cancelled ones
  // may take to stop, before the daemon ends regardless.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds cancel_timeout{std::chrono::seconds(10)};
};

class ConnectionRegistry;

// One admitted connection. Dropping the last reference gives its place back.
class ConnectionTicket {
 public:
  ConnectionTicket(std::shared_ptr<ConnectionRegistry> registry, uid_t uid);
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  // The connection's cancel slot, so that a stopping daemon can cancel what it runs.
  void attach(std::shared_ptr<CancelSlot> slot);
  // A value was queued for the worker / the worker has finished with one.
  void queued();
  void done();
  // Whether anything of this connection is queued or running.
  bool busy() const { return pending_.load() > 0; }
  // When the worker last finished a value (steady clock).
  std::chrono::steady_clock::time_point last_done() const;

 private:
  friend class ConnectionRegistry;
  std::shared_ptr<ConnectionRegistry> registry_;
  uid_t uid_;
  std::atomic<int> pending_{0};
  std::atomic<std::int64_t> last_done_ns_{0};
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  explicit ConnectionRegistry(ConnectionLimits limits)
      : limits_(limits), held_(std::make_shared<HeldBytes>(limits.total_queued_bytes)) {}

  const ConnectionLimits& limits() const { return limits_; }
  // What the request lines of every connection hold.
  const std::shared_ptr<HeldBytes>& held() const { return held_; }

  // A place for a connection of `uid`, or the refusal text when a cap is reached.
  std::expected<std::shared_ptr<ConnectionTicket>, std::string> admit(uid_t uid);

  // Waits until no connection has anything queued or running, at most `timeout`; true when
  // none has.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Cancels every connection (its running compress and everything after it).
  void cancel_all();
  // The stop after an exit message: running requests may finish within the drain time, then
  // the rest is cancelled and given the cancel time.
  void drain();

 private:
  friend class ConnectionTicket;
  void release(const ConnectionTicket& ticket);
  void changed();

  const ConnectionLimits limits_;
  const std::shared_ptr<HeldBytes> held_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t total_ = 0;
  std::map<uid_t, std::size_t> per_user_;
  std::vector<std::weak_ptr<CancelSlot>> slots_;
  std::atomic<int> pending_{0};
};

}  // namespace vortle::daemon
