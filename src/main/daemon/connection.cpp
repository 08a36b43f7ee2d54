#include "main/daemon/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/helper_protocol.h"
#include "lib/helper_socket.h"
#include "lib/helper_wire.h"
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

std::optional<PeerIdentity> PeerAuth::check(int socket) const {
  auto token = platform::local_peer_token(socket);
  if (!token) return std::nullopt;
  auto guest = platform::SecCodeCopyGuestWithAttributes(*token);
  if (!guest) return std::nullopt;
  if (platform::SecCodeCheckValidity(*guest, requirement) != platform::errSecSuccess)
    return std::nullopt;
  auto cred = platform::local_peer_cred(socket);
  if (!cred) return std::nullopt;
  return PeerIdentity{cred->cr_uid, cred->cr_ngroups > 0 ? cred->cr_groups[0] : 0};
}

namespace {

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

  const std::optional<PeerIdentity> peer = context.peer_auth->check(context.socket);
  if (!peer) {
    close_reader_fds();
    return;
  }

  auto cancel = std::make_shared<CancelSlot>();
  auto channel = std::make_shared<RequestChannel>();
  auto worker_fd = lib::duplicate_descriptor(context.socket);
  if (!worker_fd) {
    close_reader_fds();
    return;
  }
  WorkerContext work{channel, peer->uid, peer->gid, cancel, *worker_fd, context.policy};
  const std::shared_ptr<std::mutex> write_lock = work.write_lock;
  auto worker = start_thread(
      [work = std::move(work)]() mutable { run_helper_worker(std::move(work)); }, false);
  if (!worker) {
    std::fprintf(stderr, "Failed to start a worker thread: %s\n",
                 brimfold::os_error_text(worker.error()).c_str());
    ::close(*worker_fd);
    close_reader_fds();
    return;
  }

  while (!context.stop->load()) {
    auto line = lib::read_line(context.socket, buffer);
    // The end of the input, a failed receive, an overlong or partial line and text that is not
    // UTF-8 all end the connection; whatever runs is told to stop.
    if (!line || !line->has_value() || !lib::is_valid_utf8(**line)) {
      request_cancel(*cancel);
      break;
    }
    auto value = lib::parse_json_text(**line);
    if (!value) {
      std::lock_guard lock(*write_lock);
      (void)lib::write_json_line(bad_line_fd, lib::bad_line_reply(value.error()));
    } else if (lib::has_type(*value, "exit")) {
      context.stop->exchange(true);
      wake_accept_loop(context);
      break;
    } else if (lib::has_type(*value, "cancel")) {
      request_cancel(*cancel);
    } else {
      channel->send(std::move(*value));
    }
  }

  channel->close();
  ::pthread_join(*worker, nullptr);
  close_reader_fds();
}

}  // namespace vortle::daemon
