/*
 * Carries requests to the helper daemon, either on a throwaway connection or through a pool shared
 * by many jobs. The pool guards two things with separate locks: the stack of idle connections, and
 * duplicates of their write descriptors. The duplicates let an abort write to a socket while
 * another thread is waiting for that socket's reply. A connection enters the cancel set before its
 * first request and returns to the stack only after a completed exchange.
 */
#include "lib/helper/helper_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "brimfold/src/engine.h"
#include "brimfold/src/fsops.h"
#include "lib/helper/helper_socket.h"
#include "lib/helper/helper_wire.h"
#include "qos/qos.h"

namespace vortle::lib {

using brimfold::FileOpError;
using brimfold::IoError;

std::string helper_failure_text(const IoError& error, HelperStage stage,
                                const std::string& socket_path) {
  std::string text = error.to_string();
  // An error without an OS number becomes 0, which matches none of the codes below, so its text
  // stays as it is.
  const int e = error.raw_os_error().value_or(0);
  if (stage == HelperStage::Connect && (e == ENOENT || e == ECONNREFUSED))
    text += "; the helper is not running at " + socket_path;
  else if (stage == HelperStage::Exchange && (e == ECONNRESET || e == EPIPE))
    text += "; the helper refused this program";
  return text;
}

bool closed_by_daemon(const HelperConnection& connection) {
  pollfd p{connection.read_fd(), POLLIN, 0};
  // A zero timeout makes this a look, not a wait. A closed peer shows up as an event, and a quiet
  // open socket gives 0; a failing poll (-1) also counts as closed.
  return ::poll(&p, 1, 0) != 0;
}

std::expected<Json, FileOpError> daemon_request(const std::string& mode, const std::string& path) {
  const std::string socket_path = helper_socket_path();
  auto connection = connect_helper(socket_path);
  if (!connection) {
    return std::unexpected(FileOpError{
        FileOpError::Kind::Other,
        "Failed to connect to daemon: " +
            helper_failure_text(connection.error(), HelperStage::Connect, socket_path)});
  }
  const ProcessRequest request{brimfold::random_uuid(), mode, path, std::nullopt};
  auto reply = helper_request(*connection, request.to_json());
  if (!reply) {
    return std::unexpected(
        FileOpError{FileOpError::Kind::Other,
                    "Daemon request failed: " +
                        helper_failure_text(reply.error(), HelperStage::Exchange, socket_path)});
  }
  // An error reply is a completed exchange, so `reply` holds a value and the refusal has to be
  // looked for in its type.
  if (has_type(*reply, "error")) return std::unexpected(read_helper_error(*reply));
  if (!reply->is_object()) return Json(nullptr);
  auto it = reply->find("result");
  return it == reply->end() ? Json(nullptr) : *it;
}

FileOpError read_helper_error(const Json& reply) {
  std::string message = "Helper error";
  bool no_space = false;
  if (reply.is_object()) {
    if (auto it = reply.find("error"); it != reply.end() && it->is_string())
      message = it->get<std::string>();
    if (auto it = reply.find("errorKind");
        it != reply.end() && it->is_string() && it->get<std::string>() == "noSpace")
      no_space = true;
  }
  // The wording is consulted only when "errorKind" did not settle it, so an out-of-space error
  // sent without a kind is still recognised.
  if (!no_space) no_space = brimfold::is_no_space_message(message);
  return FileOpError{no_space ? FileOpError::Kind::NoSpace : FileOpError::Kind::Other,
                     std::move(message)};
}

HelperCancelSet::~HelperCancelSet() {
  for (int fd : fds) ::close(fd);
}

std::expected<std::shared_ptr<HelperPool>, IoError> HelperPool::create(std::string socket_path) {
  // Connecting here rather than at the first request lets the caller learn of an unreachable
  // helper before any job is started.
  auto pool = std::make_shared<HelperPool>(std::move(socket_path));
  auto connection = connect_helper(pool->socket_path);
  if (!connection) return std::unexpected(connection.error());
  if (auto r = register_cancel_fd(*pool, connection->write_fd()); !r)
    return std::unexpected(r.error());
  pool->idle.push_back(std::move(*connection));
  return pool;
}

std::expected<void, IoError> register_cancel_fd(HelperPool& pool, int write_fd) {
  auto dup = duplicate_descriptor(write_fd);
  if (!dup) return std::unexpected(dup.error());
  HelperCancelSet& set = pool.cancel_set;
  // The abort takes the same lock, so it either finds the new descriptor in `fds` or has already
  // set `aborted` for the test below; no connection slips between the two.
  std::lock_guard lock(set.mutex);
  // A connection made after an abort is cancelled before its first request goes out.
  if (set.aborted) (void)send_all(*dup, kCancelLine);
  set.fds.push_back(*dup);
  return {};
}

std::expected<Json, IoError> helper_request_task(std::shared_ptr<HelperPool> pool, Json request) {
  qos::UtilityQosScope qos;
  std::optional<HelperConnection> connection;
  {
    // Held only while taking a connection, and again while returning it, so exchanges on different
    // connections run side by side.
    std::lock_guard lock(pool->idle_mutex);
    // The daemon closes connections that stay idle too long; those are dropped, not used.
    while (!connection && !pool->idle.empty()) {
      connection.emplace(std::move(pool->idle.back()));
      pool->idle.pop_back();
      if (closed_by_daemon(*connection)) connection.reset();
    }
  }
  if (!connection) {
    auto made = connect_helper(pool->socket_path);
    if (!made) return std::unexpected(made.error());
    if (auto r = register_cancel_fd(*pool, made->write_fd()); !r) return std::unexpected(r.error());
    connection.emplace(std::move(*made));
  }
  auto reply = helper_request(*connection, std::move(request));
  // A failed exchange costs the connection; its duplicate stays in the cancel set.
  if (!reply) return std::unexpected(reply.error());
  std::lock_guard lock(pool->idle_mutex);
  pool->idle.push_back(std::move(*connection));
  return reply;
}

// One connection carries the exit message; the others close when the pool goes. The idle lock is
// held until the daemon hangs up, so a task that wants to take or return a connection waits that
// long.
void close_helper_pool(std::shared_ptr<HelperPool> pool) {
  qos::UtilityQosScope qos;
  std::lock_guard lock(pool->idle_mutex);
  if (pool->idle.empty()) return;
  HelperConnection connection = std::move(pool->idle.back());
  pool->idle.pop_back();
  // The daemon never answers the exit message; the wait ends when it closes the connection.
  (void)helper_request(connection, Json{{"type", "exit"}});
}

void abort_helper_connections(HelperCancelSet& set) {
  std::lock_guard lock(set.mutex);
  set.aborted = true;
  // A send to a connection that has already ended fails and is ignored, so the remaining ones
  // still get the line.
  for (int fd : set.fds) (void)send_all(fd, kCancelLine);
}

}  // namespace vortle::lib
