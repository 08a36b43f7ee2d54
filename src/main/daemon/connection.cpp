#include "main/daemon/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "lib/helper/helper_wire.h"
#include "main/daemon/bad_line.h"
#include "main/daemon/peer_process.h"
#include "main/daemon/threads.h"
#include "main/daemon/worker.h"

namespace vortle::daemon {

std::expected<PeerAuth, int> PeerAuth::of_self() {
  auto self = platform::SecCodeCopySelf();
  if (!self) return std::unexpected(self.error());
  return PeerAuth{platform::SecCodeCopyDesignatedRequirement(*self)};
}

std::expected<PeerAuth, int> PeerAuth::of_executable(const std::string& path) {
  auto code = platform::SecStaticCodeCreateWithPath(path);
  if (!code) return std::unexpected(code.error());
  return PeerAuth{platform::SecCodeCopyDesignatedRequirement(*code)};
}

std::optional<CheckedPeer> PeerAuth::check(int socket) const {
  auto token = platform::local_peer_token(socket);
  if (!token) return std::nullopt;
  if (!still_admitted(*token)) return std::nullopt;
  auto cred = platform::local_peer_cred(socket);
  if (!cred) return std::nullopt;
  return CheckedPeer{PeerIdentity{cred->cr_uid, cred->cr_ngroups > 0 ? cred->cr_groups[0] : 0},
                     std::move(*token)};
}

bool PeerAuth::still_admitted(const platform::AuditToken& token) const {
  if (foreign_code_in(token.pid())) return false;
  // The code is looked at after the process's own files, so that the pidfd's liveness test in
  // it also vouches that those files were this process's.
  auto guest = platform::SecCodeCopyGuestWithAttributes(token);
  if (!guest) return false;
  return platform::SecCodeCheckValidity(*guest, requirement) == platform::errSecSuccess;
}

namespace {

using Clock = std::chrono::steady_clock;

int wait_readable(int fd, Clock::duration timeout) {
  pollfd p{fd, POLLIN, 0};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  if (n < 0) return errno;
  return n == 0 ? ETIMEDOUT : 0;
}

// Waits until the socket has input, as long as the connection is not idle past the limit: idle
// from the last complete line or the worker's last finished value, whichever is later, and never
// while something of the connection is queued or running.
class IdleGate {
 public:
  IdleGate(int fd, const ConnectionTicket& ticket, Clock::duration limit)
      : fd_(fd), ticket_(ticket), limit_(limit), last_line_(Clock::now()) {}

  void line_received() { last_line_ = Clock::now(); }

  int operator()() const {
    for (;;) {
      Clock::duration wait = limit_;
      if (!ticket_.busy()) {
        const auto deadline = std::max(last_line_, ticket_.last_done()) + limit_;
        wait = deadline - Clock::now();
        if (wait <= Clock::duration::zero()) return ETIMEDOUT;
      }
      const int e = wait_readable(fd_, wait);
      if (e != ETIMEDOUT) return e;
    }
  }

 private:
  int fd_;
  const ConnectionTicket& ticket_;
  Clock::duration limit_;
  Clock::time_point last_line_;
};

constexpr const char* kLineTooLong =
    "Request line longer than 1048576 bytes; the connection is closed";

enum class Room { Free, PeerGone, Stopping };

// Waits while the connection's waiting lines fill the channel, until there is room, the peer has
// gone or the daemon stops.
Room wait_for_room(RequestChannel& channel, int socket, const std::atomic<bool>& stop) {
  while (!channel.wait_for_room(std::chrono::milliseconds(100))) {
    if (stop.load()) return Room::Stopping;
    pollfd p{socket, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return Room::PeerGone;
  }
  return Room::Free;
}

bool may_stop_daemon(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

void wake_accept_loop(const ConnectionContext& context) {
  ::shutdown(context.listener, SHUT_RD);
  if (context.socket_path) {
    if (auto fd = lib::connect_socket_path(*context.socket_path)) ::close(*fd);
  }
}

}  // namespace

void handle_helper_connection(ConnectionContext context) {
  auto reply_dup = lib::duplicate_descriptor(context.socket);
  if (!reply_dup) {
    ::close(context.socket);
    return;
  }
  const int bad_line_fd = *reply_dup;
  auto close_reader_fds = [&] {
    ::close(bad_line_fd);
    ::close(context.socket);
  };
  lib::LineBuffer buffer;

  const std::optional<CheckedPeer> peer = context.peer_auth->check(context.socket);
  if (!peer) {
    close_reader_fds();
    return;
  }
  ConnectionTicket& ticket = *context.ticket;
  IdleGate gate(context.socket, ticket, context.limits.idle_timeout);
  // The first request is read only from the process that passed the check: one that executed
  // another program since it connected, or loaded foreign code, is closed with its request
  // unread (the client sees the connection reset). Closing without reading is also the answer
  // to a connection that stays silent.
  if (gate() != 0 || !context.peer_auth->still_admitted(peer->token)) {
    close_reader_fds();
    return;
  }

  auto cancel = std::make_shared<CancelSlot>();
  ticket.attach(cancel);
  auto channel = std::make_shared<RequestChannel>(context.limits.queued_bytes, context.held);
  auto worker_fd = lib::duplicate_descriptor(context.socket);
  if (!worker_fd) {
    close_reader_fds();
    return;
  }
  WorkerContext work{channel,    peer->ids.uid,  peer->ids.gid,  cancel,
                     *worker_fd, context.policy, context.ticket, context.stop};
  work.reply_timeout = context.limits.reply_timeout;
  const std::shared_ptr<std::mutex> write_lock = work.write_lock;
  // The reader's own replies, under the worker's rule: one the client has not wholly taken
  // within the reply time (or cannot take at all) ends the connection. Going on would answer each
  // further buffered line only after another wait.
  const auto answer_line = [&](const lib::Json& reply) {
    std::lock_guard lock(*write_lock);
    if (lib::send_all_by(bad_line_fd, lib::json_line(reply),
                         Clock::now() + context.limits.reply_timeout))
      return true;
    // The client sees the end at once, whatever the worker is still finishing.
    request_cancel(*cancel);
    ::shutdown(context.socket, SHUT_RDWR);
    return false;
  };
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> worker_done = finished->get_future();
  auto worker = start_thread(
      [work = std::move(work), finished]() mutable {
        run_helper_worker(std::move(work));
        finished->set_value();
      },
      false);
  if (!worker) {
    std::fprintf(stderr, "Failed to start a worker thread: %s\n",
                 brimfold::os_error_text(worker.error()).c_str());
    ::close(*worker_fd);
    close_reader_fds();
    return;
  }

  while (!context.stop->load()) {
    // Not read while the worker is behind: the socket then holds the client back. A client that
    // has gone meanwhile still ends the connection.
    if (const Room room = wait_for_room(*channel, context.socket, *context.stop);
        room != Room::Free) {
      if (room == Room::PeerGone) request_cancel(*cancel);
      break;
    }
    auto line = lib::read_line(context.socket, buffer, std::cref(gate));
    if (!line && line.error().fault == lib::LineFault::LimitExceeded)
      (void)answer_line(lib::Json{{"error", kLineTooLong}, {"type", "error"}});
    // The end of the input, a failed receive, an overlong or partial line, text that is not
    // UTF-8 and an idle connection all end the connection; whatever runs is told to stop.
    if (!line || !line->has_value() || !lib::is_valid_utf8(**line)) {
      request_cancel(*cancel);
      break;
    }
    gate.line_received();
    // Bounded before anything is built from it: the text's length does not bound what its
    // parsed form holds. Nothing of a refused line is echoed.
    // The line is let go before a reply that may wait on the client.
    if (auto why = lib::json_bounds_exceeded(**line, context.limits.request_bounds)) {
      line->reset();
      if (answer_line(lib::Json{{"error", "Request too large: " + *why}, {"type", "error"}}))
        continue;
      break;
    }
    auto value = lib::parse_json_text(**line);
    if (!value) {
      const lib::Json reply = bad_line_answer(**line, value.error());
      line->reset();
      if (answer_line(reply)) continue;
      break;
    }
    line->reset();
    if (lib::has_type(*value, "exit")) {
      // Stopping the daemon ends it for everyone: only root or the daemon's own user may. The
      // peer check cannot tell a borrowed socket, but the socket's credentials are its opener's.
      if (may_stop_daemon(peer->ids.uid)) {
        context.stop->exchange(true);
        wake_accept_loop(context);
      } else {
        request_cancel(*cancel);
      }
      break;
    } else if (lib::has_type(*value, "cancel")) {
      request_cancel(*cancel);
    } else {
      // The line waits as compact text, which the bounds keep small; the worker parses it again.
      ticket.queued();
      channel->send(value->dump(-1, ' ', false, lib::Json::error_handler_t::replace));
    }
  }

  channel->close();
  // A cancelled request that waits in a system call is woken until it ends. Should it not end,
  // its client still sees the connection closed after the cancel time; the connection keeps its
  // place until the worker is done.
  const auto give_up = Clock::now() + context.limits.cancel_timeout;
  bool shut = false;
  while (worker_done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!is_cancelled(*cancel)) continue;
    interrupt_worker(*cancel);
    if (!shut && Clock::now() >= give_up) {
      ::shutdown(context.socket, SHUT_RDWR);
      shut = true;
    }
  }
  ::pthread_join(*worker, nullptr);
  close_reader_fds();
}

}  // namespace vortle::daemon
