// The application's side of the helper socket: one-shot requests, the reading of error replies,
// and the connection pool of a processing run whose sockets can all be cancelled at once.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brimfold/src/error.h"
#include "brimfold/src/records.h"
#include "lib/helper/helper_connection.h"
#include "lib/helper/helper_protocol.h"

namespace vortle::lib {

// One request on a connection of its own, without cancellation: the reply's "result" (null when
// it has none), the error reply read as a FileOpError, or "Failed to connect to daemon: {}" /
// "Daemon request failed: {}".
std::expected<Json, brimfold::FileOpError> daemon_request(const std::string& mode,
                                                          const std::string& path);

// The text of a failure to reach the helper, with what it means for the user: a socket nobody
// listens on is a helper that is not running at that path; a connection reset (or closed before
// the request could be written) is the helper's peer check refusing this program.
enum class HelperStage { Connect, Exchange };
std::string helper_failure_text(const brimfold::IoError& error, HelperStage stage,
                                const std::string& socket_path);

// Whether the daemon has closed an idle connection (or sent on it unasked): such a connection
// cannot carry another exchange.
bool closed_by_daemon(const HelperConnection& connection);

// An error reply as a FileOpError: its "error" text (else "Helper error"); NoSpace when
// "errorKind" is "noSpace" or the text names OS error 28 or 69.
brimfold::FileOpError read_helper_error(const Json& reply);

// Duplicates of the write descriptors of every connection a pool handed out, to write the cancel
// line on all of them at once. Owns the duplicates and closes them when dropped.
struct HelperCancelSet {
  HelperCancelSet() = default;
  HelperCancelSet(const HelperCancelSet&) = delete;
  HelperCancelSet& operator=(const HelperCancelSet&) = delete;
  ~HelperCancelSet();

  std::mutex mutex;
  std::vector<int> fds;  // in registration order
  bool aborted = false;  // set once, never cleared
};

// The helper client of one processing run, shared by every helper job of the run. When the last
// holder lets go, the idle connections are closed, then the cancel set's duplicates (member
// order).
struct HelperPool {
  explicit HelperPool(std::string path) : socket_path(std::move(path)) {}
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // A pool whose first connection is made and registered now and waits in `idle`.
  static std::expected<std::shared_ptr<HelperPool>, brimfold::IoError> create(
      std::string socket_path);

  const std::string socket_path;
  HelperCancelSet cancel_set;
  std::mutex idle_mutex;
  std::vector<HelperConnection> idle;  // a stack: the last returned is taken first
};

// Duplicates `write_fd` into the pool's cancel set; when the set is already aborted the cancel
// line goes out on it at once.
std::expected<void, brimfold::IoError> register_cancel_fd(HelperPool& pool, int write_fd);

// One exchange through the pool at the utility class: an idle connection or a new registered
// one; the connection goes back after a completed exchange and is closed after a failed one.
std::expected<Json, brimfold::IoError> helper_request_task(std::shared_ptr<HelperPool> pool,
                                                           Json request);

// Sends the exit message on one idle connection (none: nothing is sent) and closes it.
void close_helper_pool(std::shared_ptr<HelperPool> pool);

// Marks the set aborted and writes the cancel line on every registered descriptor.
void abort_helper_connections(HelperCancelSet& set);

}  // namespace vortle::lib
