#include "main/daemon/worker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "brimfold/src/engine.h"
#include "brimfold/src/records.h"
#include "lib/helper/helper_protocol.h"
#include "main/daemon/caller_identity.h"
#include "main/daemon/interrupt.h"
#include "main/daemon/path_policy.h"
#include "platform/admin_group.h"
#include "platform/process_view.h"
#include "platform/qos_thread.h"
#include "platform/stat.h"
#include "platform/thread_identity.h"

namespace vortle::daemon {

using brimfold::IoError;
using lib::Json;

namespace {

enum class Policy { OwnRights, Administrator };

// The answer of the access test: allowed or not, or the error that stopped it.
using AccessAnswer = std::expected<bool, IoError>;

Policy choose_policy(const std::string& path, uid_t uid, const PolicySettings& settings) {
  // A path the system cannot even name (it holds a NUL byte) counts as not found.
  if (path.find('\0') != std::string::npos) return Policy::OwnRights;
  auto st = platform::lstat(path.c_str());
  if (!st || st->st_uid == uid) return Policy::OwnRights;
  return platform::is_administrator(uid, settings.admin_gid) ? Policy::Administrator
                                                             : Policy::OwnRights;
}

// The access test under the caller's identity, which is taken back before the answer counts.
AccessAnswer access_as_caller(const std::string& path, int mode, uid_t uid, gid_t gid) {
  auto guard = assume_caller_identity(uid, gid);
  if (!guard) return std::unexpected(guard.error());
  AccessAnswer answer = caller_may_access(path, mode);
  if (!answer) return answer;  // the guard takes the identity back
  if (auto r = restore_caller_identity(*guard); !r) return std::unexpected(r.error());
  return answer;
}

// Whether the path leads into the process view, resolved with the caller's rights.
AccessAnswer leads_into_process_view_as_caller(const std::string& path, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return platform::leads_into_process_view(path);
  auto guard = assume_caller_identity(uid, gid);
  if (!guard) return std::unexpected(guard.error());
  const bool leads = platform::leads_into_process_view(path);
  if (auto r = restore_caller_identity(*guard); !r) return std::unexpected(r.error());
  return leads;
}

AccessAnswer access_pinned_as_caller(const PinnedFile& file, uid_t uid, gid_t gid) {
  auto guard = assume_caller_identity(uid, gid);
  if (!guard) return std::unexpected(guard.error());
  const bool readable = ::faccessat(file.folder_fd(), file.name().c_str(), R_OK, AT_EACCESS) == 0;
  if (auto r = restore_caller_identity(*guard); !r) return std::unexpected(r.error());
  return readable;
}

[[noreturn]] void abort_identity_lost(const IoError& error) {
  std::fprintf(stderr, "FATAL: could not restore the helper's identity: %s\n",
               error.to_string().c_str());
  std::fflush(stderr);
  std::abort();
}

// A reply the client does not take within the socket's send time limit ends the connection: its
// worker would otherwise wait on it for ever.
void write_reply(const WorkerContext& context, const Json& reply) {
  auto sent = lib::write_json_line(context.reply_fd, reply);
  if (sent) return;
  const auto e = sent.error().raw_os_error();
  if (e && (*e == EAGAIN || *e == EWOULDBLOCK)) {
    request_cancel(*context.cancel);
    ::shutdown(context.reply_fd, SHUT_RDWR);
  }
}

}  // namespace

std::optional<Json> handle_request(const Json& request, uid_t uid, gid_t gid, CancelSlot& cancel,
                                   const PolicySettings& settings) {
  if (!lib::has_type(request, "process")) return std::nullopt;
  platform::pthread_set_qos_class_self_np(platform::QOS_CLASS_UTILITY, 0);

  Json id = lib::request_id(request);
  const std::optional<std::string> path_field = lib::request_path(request);
  if (!path_field) return lib::error_reply(id, "Missing file.path in request");
  const std::string& path = *path_field;

  // The kernel's process view names the daemon's own descriptors to whoever asks: refused
  // before anything else, so that no answer depends on what the daemon holds.
  auto proc = leads_into_process_view_as_caller(path, uid, gid);
  if (!proc) return lib::error_reply(id, "Access check failed: " + proc.error().to_string());
  if (*proc)
    return lib::denied_reply(id, "REFUSED: " + path + ": paths under /proc are not served");

  Policy policy = Policy::OwnRights;
  AccessAnswer allowed = false;
  if (::geteuid() == 0) {
    policy = choose_policy(path, uid, settings);
    allowed = access_as_caller(path, policy == Policy::OwnRights ? (R_OK | W_OK) : R_OK, uid, gid);
  } else if (uid == ::geteuid()) {
    allowed = caller_may_access(path, R_OK | W_OK);
  }
  if (!allowed) return lib::error_reply(id, "Access check failed: " + allowed.error().to_string());
  if (!*allowed) {
    return lib::denied_reply(
        id, "ACCESS DENIED: UID " + std::to_string(uid) + " lacks permission for " + path);
  }
  // As root, everything after the strict test goes through the folder it pinned.
  std::optional<PinnedFile> pinned;
  if (policy == Policy::Administrator) {
    auto checked = strict_path_check(path);
    if (!checked) return lib::denied_reply(id, "REFUSED: " + path + ": " + checked.error());
    pinned.emplace(std::move(*checked));
    // The read test again, on the file that was pinned rather than on whatever the path named.
    AccessAnswer again = access_pinned_as_caller(*pinned, uid, gid);
    if (!again) return lib::error_reply(id, "Access check failed: " + again.error().to_string());
    if (!*again) {
      return lib::denied_reply(
          id, "ACCESS DENIED: UID " + std::to_string(uid) + " lacks permission for " + path);
    }
  }

  const std::string mode = lib::request_mode(request);
  if (mode != "compress" && mode != "restore") return lib::error_reply(id, "Invalid mode: " + mode);

  // Noted before anything is staged, so that a killed operation's clone is swept at the next
  // start with the rights it was made with.
  if (settings.staging) {
    const uid_t rights = policy == Policy::Administrator || ::geteuid() != 0 ? ::geteuid() : uid;
    settings.staging->note(rights, path);
  }

  std::optional<CallerIdentityGuard> identity;
  if (policy == Policy::OwnRights) {
    auto guard = assume_caller_identity(uid, gid);
    if (!guard) {
      return lib::error_reply(
          id, "Could not assume the caller's identity: " + guard.error().to_string());
    }
    identity.emplace(std::move(*guard));
  }

  std::optional<Json> result;
  std::optional<brimfold::FileOpError> failure;
  if (mode == "compress") {
    auto progress = std::make_shared<brimfold::FileProgress>();
    set_on_cancel(cancel, [progress] { progress->cancelled.store(true); });
    const brimfold::EngineOptions options =
        brimfold::level_options(lib::request_level(request), lib::request_recompress(request));
    auto outcome = pinned ? brimfold::compress_path_in(pinned->folder_fd(), pinned->name(), path,
                                                       options, progress.get())
                          : brimfold::compress_path(path, options, progress.get());
    clear_on_cancel(cancel);
    if (outcome)
      result = lib::outcome_json(*outcome);
    else
      failure = std::move(outcome.error());
  } else if (is_cancelled(cancel)) {
    result = lib::outcome_json(brimfold::CompressOutcome::Cancelled{});
  } else {
    auto outcome = pinned ? brimfold::restore_path_in(pinned->folder_fd(), pinned->name(), path)
                          : brimfold::restore_path(path);
    if (outcome)
      result = lib::restore_result_json(*outcome);
    else
      failure = std::move(outcome.error());
  }

  if (identity) {
    if (auto r = restore_caller_identity(*identity); !r) abort_identity_lost(r.error());
  }
  if (result) return lib::result_reply(std::move(id), std::move(*result));
  return lib::operation_error_reply(std::move(id), *failure);
}

void run_helper_worker(WorkerContext context) {
  install_worker_interrupt();
  set_interrupt(*context.cancel, [self = ::pthread_self()] { interrupt_thread(self); });
  while (auto line = context.channel->receive()) {
    // The reader let only lines through that parse.
    auto value = lib::parse_json_text(*line);
    line.reset();
    if (!value) {
      if (context.ticket) context.ticket->done();
      continue;
    }
    // A stopping daemon lets running operations finish but starts none: what is still queued
    // answers as cancelled.
    if (context.stop && context.stop->load()) request_cancel(*context.cancel);
    try {
      auto reply =
          handle_request(*value, context.uid, context.gid, *context.cancel, context.policy);
      if (reply) {
        std::lock_guard lock(*context.write_lock);
        write_reply(context, *reply);
      }
    } catch (const std::exception& e) {
      // A request that broke costs that request, not the connection or the daemon; its client
      // still gets an answer rather than waiting for one that never comes.
      std::fprintf(stderr, "helper request failed: %s\n", e.what());
      if (lib::has_type(*value, "process")) {
        std::lock_guard lock(*context.write_lock);
        write_reply(context, lib::error_reply(lib::request_id(*value),
                                              std::string("Request failed: ") + e.what()));
      }
    }
    if (context.ticket) context.ticket->done();
  }
  set_interrupt(*context.cancel, {});
  ::close(context.reply_fd);
}

}  // namespace vortle::daemon
