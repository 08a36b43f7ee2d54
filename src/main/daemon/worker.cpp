#include "main/daemon/worker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "main/daemon/request_file.h"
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

constexpr const char* kNotProcessView = ": paths under /proc are not served";

// The answer of the access test: allowed or not, or the error that stopped it.
using AccessAnswer = std::expected<bool, IoError>;

// The request's file resolved with the caller's identity, which is taken back before the
// answer counts.
using Resolved = std::expected<std::expected<RequestFile, Refusal>, IoError>;
Resolved resolve_as_caller(const std::string& path, uid_t uid, gid_t gid) {
  auto guard = assume_caller_identity(uid, gid);
  if (!guard) return std::unexpected(guard.error());
  auto file = resolve_request_file(path);
  if (auto r = restore_caller_identity(*guard); !r) return std::unexpected(r.error());
  return file;
}

// The access test under the caller's identity, on the file that was opened.
AccessAnswer access_as_caller(const RequestFile& file, int mode, uid_t uid, gid_t gid) {
  auto guard = assume_caller_identity(uid, gid);
  if (!guard) return std::unexpected(guard.error());
  const auto allowed = file.accessible(mode);
  if (!allowed) return std::unexpected(IoError::from_errno(allowed.error()));
  if (auto r = restore_caller_identity(*guard); !r) return std::unexpected(r.error());
  return *allowed;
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

// Whether the strict test's pinned file is the one the caller's resolution opened.
bool same_file(const PinnedFile& pinned, const RequestFile& file) {
  struct ::stat folder, named;
  if (::fstat(pinned.folder_fd(), &folder) != 0 ||
      ::fstatat(pinned.folder_fd(), pinned.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  struct ::stat resolved_folder;
  if (::fstat(file.folder_fd(), &resolved_folder) != 0) return false;
  return folder.st_dev == resolved_folder.st_dev && folder.st_ino == resolved_folder.st_ino &&
         named.st_dev == file.status().st_dev && named.st_ino == file.status().st_ino;
}

[[noreturn]] void abort_identity_lost(const IoError& error) {
  std::fprintf(stderr, "FATAL: could not restore the helper's identity: %s\n",
               error.to_string().c_str());
  std::fflush(stderr);
  std::abort();
}

// A reply the client has not wholly taken within the reply time ends the connection: its worker
// would otherwise wait on it for as long as the client takes a byte now and then.
void write_reply(const WorkerContext& context, const Json& reply) {
  auto sent = lib::send_all_by(context.reply_fd, lib::json_line(reply),
                               std::chrono::steady_clock::now() + context.reply_timeout);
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
  // Echoed in the reply, which waits as long as the client lets it: never a large one.
  if (id.dump().size() > lib::kMaxEchoedIdBytes) {
    return lib::error_reply(
        nullptr, "Request id longer than " + std::to_string(lib::kMaxEchoedIdBytes) + " bytes");
  }
  const std::optional<std::string> path_field = lib::request_path(request);
  if (!path_field) return lib::error_reply(id, "Missing file.path in request");
  const std::string& path = *path_field;

  // The kernel's process view names the daemon's own descriptors to whoever asks: refused
  // before anything else, so that no answer depends on what the daemon holds.
  auto proc = leads_into_process_view_as_caller(path, uid, gid);
  if (!proc) return lib::error_reply(id, "Access check failed: " + proc.error().to_string());
  if (*proc) return lib::denied_reply(id, "REFUSED: " + path + kNotProcessView);

  const auto denied = [&] {
    return lib::denied_reply(
        id, "ACCESS DENIED: UID " + std::to_string(uid) + " lacks permission for " + path);
  };
  // Without root's rights the daemon serves only its own user, with its own rights.
  if (::geteuid() != 0 && uid != ::geteuid()) {
    if (path.find('\0') != std::string::npos)
      return lib::error_reply(id, "Access check failed: Path contains null byte");
    return denied();
  }
  // The path is resolved here, once; everything after works from what it opened.
  auto resolved = resolve_as_caller(path, uid, gid);
  if (!resolved)
    return lib::error_reply(id, "Access check failed: " + resolved.error().to_string());
  if (!*resolved) {
    switch (resolved->error().kind) {
      case Unresolved::NullByte:
        return lib::error_reply(id, "Access check failed: Path contains null byte");
      case Unresolved::ResourceFork:
        return lib::denied_reply(id, "REFUSED: " + path + ": resource forks are not served");
      case Unresolved::ProcessView:
        return lib::denied_reply(id, "REFUSED: " + path + kNotProcessView);
      case Unresolved::NotRegular:
        return lib::denied_reply(id, "REFUSED: " + path + ": not a regular file");
      case Unresolved::NotAllowed:
        break;
      case Unresolved::Failed:
        return lib::error_reply(
            id, "Access check failed: " + brimfold::os_error_text(resolved->error().error));
    }
    return denied();
  }
  const RequestFile& file = **resolved;

  Policy policy = Policy::OwnRights;
  if (::geteuid() == 0 && file.status().st_uid != uid &&
      platform::is_administrator(uid, settings.admin_gid))
    policy = Policy::Administrator;
  // Opening the file proved the read right; own rights need the write right too.
  if (policy == Policy::OwnRights) {
    AccessAnswer allowed = access_as_caller(file, R_OK | W_OK, uid, gid);
    if (!allowed)
      return lib::error_reply(id, "Access check failed: " + allowed.error().to_string());
    if (!*allowed) return denied();
  }
  // As root, everything after the strict test goes through the folder it pinned, which must
  // hold the very file the caller opened.
  std::optional<PinnedFile> pinned;
  if (policy == Policy::Administrator) {
    auto checked = strict_path_check(path);
    if (!checked) return lib::denied_reply(id, "REFUSED: " + path + ": " + checked.error());
    if (!same_file(*checked, file))
      return lib::denied_reply(id, "REFUSED: " + path + ": the file changed while it was checked");
    pinned.emplace(std::move(*checked));
  }
  const int folder_fd = pinned ? pinned->folder_fd() : file.folder_fd();
  const std::string& name = pinned ? pinned->name() : file.name();

  const std::string mode = lib::request_mode(request);
  if (mode != "compress" && mode != "restore") return lib::error_reply(id, "Invalid mode: " + mode);

  // Noted before anything is staged, so that a killed operation's clone is swept at the next
  // start with the rights it was made with; in the caller's own share of the record.
  if (settings.staging) {
    const uid_t rights = policy == Policy::Administrator || ::geteuid() != 0 ? ::geteuid() : uid;
    settings.staging->note(rights, folder_fd, uid);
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
    auto outcome = brimfold::compress_path_in(folder_fd, name, path, options, progress.get());
    clear_on_cancel(cancel);
    if (outcome)
      result = lib::outcome_json(*outcome);
    else
      failure = std::move(outcome.error());
  } else if (is_cancelled(cancel)) {
    result = lib::outcome_json(brimfold::CompressOutcome::Cancelled{});
  } else {
    auto outcome = brimfold::restore_path_in(folder_fd, name, path);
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
    // Held against the connection's and the daemon's caps until the reply has gone.
    struct Release {
      RequestChannel& channel;
      std::size_t cost;
      ~Release() { channel.release(cost); }
    } release{*context.channel, RequestChannel::cost(*line)};
    // The reader let only lines through that parse within the bounds.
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
