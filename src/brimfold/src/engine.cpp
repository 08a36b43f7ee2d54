#include "brimfold/src/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "brimfold/src/eligibility.h"
#include "brimfold/src/form.h"
#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "brimfold/src/plain_copy.h"
#include "brimfold/src/staging.h"
#include "platform/procinfo.h"
#include "platform/stat.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

std::atomic<bool> restore_proof{true};

std::mutex step_hook_mutex;
std::function<void(EngineStep, const std::string&)> step_hook;

void at_step(EngineStep step, const std::string& path) {
  std::function<void(EngineStep, const std::string&)> hook;
  {
    std::lock_guard lock(step_hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step, path);
}

std::uint64_t allocated_blocks(std::int64_t blocks) {
  return blocks > 0 ? static_cast<std::uint64_t>(blocks) * 512 : 0;
}
std::uint64_t allocated(const platform::Stat& st) { return allocated_blocks(st.st_blocks); }

// Why a file with several names (hard links) stays compressed.
constexpr const char* kSeveralNamesText =
    ": the file has several names (hard links) - left compressed so that they stay one file";

FileOpError other_error(std::string message) {
  return FileOpError{FileOpError::Kind::Other, std::move(message)};
}

// The last look after a successful swap: the file is already rewritten, so the text names the
// path without saying the operation failed.
FileOpError after_swap_error(const std::string& shown, const IoError& error) {
  return other_error(display_path(shown) + ": " + io_error_text(error));
}

}  // namespace

std::string display_path(std::string_view path) { return lossy_utf8(path); }

std::string io_error_text(const IoError& error) { return error.to_string(); }

FileOpError file_op_error(std::string_view message, const IoError& error) {
  FileOpError e;
  e.kind = error.is_no_space() ? FileOpError::Kind::NoSpace : FileOpError::Kind::Other;
  e.message = std::string(message) + ": " + io_error_text(error);
  return e;
}

bool is_no_space_message(std::string_view text) {
  // Only the error's own code counts: the "(os error N)" that ends the text. The same words
  // earlier on can be part of a path ("/a/x (os error 28).txt").
  static constexpr std::string_view kMarker = "(os error ";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view digits = text.substr(at + kMarker.size());
  if (digits.ends_with(')')) digits.remove_suffix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes a leading minus itself, which is no error code.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  return ec == std::errc() && ptr == end && (value == ENOSPC || value == EDQUOT);
}

bool is_system_path(std::string_view path) {
  if (path == "/") return true;
  return path.starts_with("/Applications") || path.starts_with("/Library") ||
         path.starts_with("/System");
}

void set_step_hook_for_testing(std::function<void(EngineStep, const std::string&)> hook) {
  std::lock_guard lock(step_hook_mutex);
  step_hook = std::move(hook);
}

void set_restore_proof_for_benchmarking(bool on) { restore_proof.store(on); }

EngineResult<EngineOutcome> compress_file(const std::string& path, const SourceFile& file,
                                          const FileSnapshot& snapshot,
                                          const EngineOptions& options, ProgressTracker& tracker,
                                          int folder_fd, const std::string* shown_path) {
  const std::string& shown = shown_path != nullptr ? *shown_path : path;
  // The descriptor's status says whether the file is compressed: only then are its stored
  // lengths looked up; a plain file's basis is its size.
  const std::uint64_t basis = stored_data_size(file);
  const std::uint64_t budget = scaled_budget(options.ratio, basis);
  auto form = build_compressed_form(file, options, budget, tracker);
  if (!form) return std::unexpected(EngineError(form.error()));
  if (auto* nw = std::get_if<NotWorthwhile>(&*form)) return EngineOutcome(*nw);
  if (std::holds_alternative<Cancelled>(*form)) return EngineOutcome(Cancelled{});

  at_step(EngineStep::BeforeStage, shown);
  const int source_fd = file.file.native_handle();
  // Staged from what eligibility read through the descriptor: a change since then is caught by
  // the read-back and by the looks before and after the swap.
  const auto& system_status = file.file.system_status_at_open();
  auto staged = stage_clone(path, folder_fd, &snapshot, source_fd, &file.status,
                            system_status ? &*system_status : nullptr);
  if (!staged) {
    if (staged.error().payload_if<GroupNotRestorable>() != nullptr)
      return EngineOutcome(EngineOutcome::Skipped{SkipReason::GroupNotPreserved});
    return std::unexpected(EngineError(staged.error()));
  }
  // The compressed file keeps the access time it had before the engine read it.
  staged->times = {file.status.st_atimespec, file.status.st_mtimespec};

  auto applied = apply_compressed_form(path, *staged, file, std::move(*form), basis, snapshot,
                                       options, tracker);
  if (!applied || !applied->get_if<EngineOutcome::Done>()) {
    (void)remove_staged(*staged);
    if (!applied) return std::unexpected(EngineError(applied.error()));
    return *applied;
  }
  at_step(EngineStep::BeforeOpenCheck, shown);
  // The last look, kept through the swap: a writer that opened the file while the form was
  // written is seen, and one that comes from now on waits until the engine is done.
  std::optional<WriterGuard> writers;
  if (options.check_open_files) {
    writers.emplace(WriterGuard::take_fd(source_fd, snapshot.device, snapshot.inode));
    // A hold just taken had no writer; the swap asks it again before it moves anything. Only a
    // guard that holds nothing answers now.
    if (!writers->holds() && writers->writer_seen()) {
      (void)remove_staged(*staged);
      // A change of the file meanwhile is told as such, as the swap's own look would.
      auto same = is_unchanged(snapshot, path);
      if (!same || !*same) return EngineOutcome(EngineOutcome::Skipped{SkipReason::Changed});
      return EngineOutcome(EngineOutcome::Skipped{SkipReason::InUse});
    }
  }
  at_step(EngineStep::BeforePromote, shown);
  auto promoted = promote_staged(
      *staged, path, snapshot, writers ? &*writers : nullptr,
      [&] { at_step(EngineStep::AfterSwap, shown); }, shown, source_fd);
  if (!promoted) return std::unexpected(std::move(promoted.error()));
  if (*promoted == Promotion::InUse)
    return EngineOutcome(EngineOutcome::Skipped{SkipReason::InUse});
  if (*promoted == Promotion::Linked)
    return EngineOutcome(EngineOutcome::Skipped{SkipReason::HardLinked});
  if (*promoted == Promotion::Changed)
    return EngineOutcome(EngineOutcome::Skipped{SkipReason::Changed});
  return *applied;
}

namespace {

std::expected<CompressOutcome, FileOpError> compress_at(const std::string& path,
                                                        const std::string& shown, int folder_fd,
                                                        const EngineOptions& options,
                                                        FileProgress* progress) {
  if (progress != nullptr && progress->cancelled.load()) return CompressOutcome::Cancelled{};
  auto st = lstat_path(path);
  if (!st)
    return std::unexpected(file_op_error("Could not compress " + display_path(shown), st.error()));
  const std::uint64_t logical = static_cast<std::uint64_t>(std::max<std::int64_t>(st->st_size, 0));
  const std::uint64_t before = allocated(*st);
  auto unchanged = [&](UnchangedReason r) {
    return CompressOutcome::Unchanged{logical, before, r};
  };
  const uid_t euid = ::geteuid();
  if (S_ISREG(st->st_mode) && euid != 0 && st->st_uid != euid)
    return unchanged(UnchangedReason::CantPreserveOwner);

  ProgressTracker tracker(progress);
  std::optional<EngineOutcome> outcome;
  std::optional<EngineError> error;

  // What the status alone decides needs no open; the rest is asked through the open file.
  IoResult<std::optional<std::uint8_t>> by_status = std::optional<std::uint8_t>{};
  if (S_ISREG(st->st_mode)) {
    by_status = classify_by_status(path, *st, options);
  } else if (auto cls = classify_file(path, *st, options); cls) {
    by_status = std::optional<std::uint8_t>{*cls};
  } else {
    by_status = std::unexpected(cls.error());
  }
  if (tracker.cancelled()) {
    outcome = EngineOutcome(Cancelled{});
  } else if (!by_status) {
    error = EngineError(by_status.error());
  } else if (*by_status && **by_status != kEligible) {
    outcome = EngineOutcome(EngineOutcome::Skipped{static_cast<SkipReason>(**by_status)});
  } else {
    at_step(EngineStep::BeforeOpen, shown);
    // Non-blocking: a path replaced by a FIFO since the look must not hang the open.
    auto f = open_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    std::optional<platform::Stat> fst;
    if (f && f->status_at_open()) {
      fst = *f->status_at_open();  // what the open read
    } else if (f) {
      if (auto s = f->fstat(); s) {
        fst = *s;
      } else {
        error = EngineError(IoError::from_errno(s.error()));
      }
    } else {
      error = EngineError(f.error());
    }
    if (fst && !S_ISREG(fst->st_mode)) {
      outcome = EngineOutcome(EngineOutcome::Skipped{SkipReason::Changed});
    } else if (fst) {
      // From here on the file is reached through its descriptor: every fact the steps need is
      // read there, and the path is looked at again only to see that it still names the file.
      SourceFile source{*fst, std::move(*f)};
      auto cls = classify_open_file(path, source, options);
      auto fp = cls && *cls == kEligible ? metadata_fingerprint_of(source.file)
                                         : IoResult<std::uint64_t>(0);
      if (!cls) {
        error = EngineError(cls.error());
      } else if (*cls != kEligible) {
        outcome = EngineOutcome(EngineOutcome::Skipped{static_cast<SkipReason>(*cls)});
      } else if (!fp) {
        error = EngineError(fp.error());
      } else {
        FileSnapshot snapshot = snapshot_from_stat(*fst);
        snapshot.fingerprint = *fp;
        auto r = compress_file(path, source, snapshot, options, tracker, folder_fd, &shown);
        if (r) {
          outcome = *r;
        } else if (r.error().displaced_to) {
          // The user's file is under the staging name now: that must be reported, whatever
          // the path holds.
          error = std::move(r.error());
        } else {
          auto same = is_unchanged(snapshot, path);
          if (!same || !*same)
            outcome = EngineOutcome(EngineOutcome::Skipped{SkipReason::Changed});
          else
            error = std::move(r.error());
        }
      }  // the source's descriptor closes here
    }
  }

  if (outcome) {
    // A finished file counts its full size once, whatever the chunk workers added.
    if (auto* d = outcome->get_if<EngineOutcome::Done>()) {
      tracker.top_up(d->logical_size);
    } else if (auto* nw = outcome->get_if<EngineOutcome::NotWorthwhile>()) {
      tracker.top_up(nw->file_size);
    } else if (outcome->get_if<EngineOutcome::Skipped>()) {
      auto now = lstat_path(path);
      tracker.top_up(now && S_ISREG(now->st_mode) ? static_cast<std::uint64_t>(now->st_size) : 0);
    }

    if (outcome->get_if<EngineOutcome::Done>()) {
      // The blocks alone: the system's status has them as the emulation reports them.
      auto after = sys_lstat(path);
      if (!after) return std::unexpected(after_swap_error(shown, after.error()));
      return CompressOutcome::Compressed{logical, before, allocated_blocks(after->st_blocks)};
    }
    if (auto* s = outcome->get_if<EngineOutcome::Skipped>())
      return unchanged(unchanged_reason_for(s->reason));
    if (outcome->get_if<EngineOutcome::NotWorthwhile>())
      return unchanged(UnchangedReason::NotWorthwhile);
    return CompressOutcome::Cancelled{};
  }

  const IoError& e = error->error;
  if (error->displaced_to)
    return std::unexpected(file_op_error("Could not compress " + display_path(shown), e));
  if (e.kind() == IoErrorKind::PermissionDenied) return unchanged(UnchangedReason::NotPermitted);
  if (const auto* vm = e.payload_if<VerifyMismatch>())
    return CompressOutcome::VerifyFailed{to_string(vm->algo), logical};
  return std::unexpected(file_op_error("Could not compress " + display_path(shown), e));
}

// `name` in the folder open at `folder_fd`, as a path that reaches it through the descriptor.
std::string pinned_path(int folder_fd, const std::string& name) {
  return join_path(platform::descriptor_path(folder_fd), name);
}

}  // namespace

std::expected<CompressOutcome, FileOpError> compress_path(const std::string& path,
                                                          const EngineOptions& options,
                                                          FileProgress* progress) {
  return compress_at(path, path, -1, options, progress);
}

std::expected<CompressOutcome, FileOpError> compress_path_in(int folder_fd, const std::string& name,
                                                             const std::string& shown,
                                                             const EngineOptions& options,
                                                             FileProgress* progress) {
  return compress_at(pinned_path(folder_fd, name), shown, folder_fd, options, progress);
}

namespace {

std::expected<RestoreOutcome, FileOpError> restore_at(const std::string& path,
                                                      const std::string& shown, int folder_fd) {
  const std::string prefix = "Could not decompress " + display_path(shown);
  auto lst = sys_lstat(path);
  if (!lst) return std::unexpected(file_op_error(prefix, lst.error()));
  if (S_ISLNK(lst->st_mode))
    return std::unexpected(
        other_error(prefix + ": SECURITY VIOLATION: Unsafe symlink traversal rejected."));
  // A regular file is opened at once and looked at through its descriptor; anything else by its
  // path, as it is never opened.
  platform::UniqueFd held;
  IoResult<platform::Stat> st = std::unexpected(IoError::from_errno(EINVAL));
  SystemStat held_system{};  // the Linux status read with `st` through `held`
  if (S_ISREG(lst->st_mode)) {
    // Held open from here on: cloned, held against writers and looked at after the swap through
    // this descriptor. Read-only and raw: nothing is decoded through it.
    held.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (held.fd < 0) return std::unexpected(file_op_error(prefix, IoError::from_errno(errno)));
    st = fstat_fd(held.fd, held_system);
    if (st && (!S_ISREG(st->st_mode) || st->st_ino != lst->st_ino ||
               st->st_dev != static_cast<std::int64_t>(lst->st_dev)))
      return std::unexpected(
          other_error(prefix + ": file changed during decompression - left as it is"));
  } else {
    st = lstat_path(path);
  }
  if (!st) return std::unexpected(file_op_error(prefix, st.error()));
  const std::uint64_t before = allocated(*st);
  if ((st->st_flags & platform::UF_COMPRESSED) == 0) return RestoreOutcome{before, before};
  // Flagged but no regular file (a folder, say): there is nothing to decompress into its place.
  if (held.fd < 0)
    return std::unexpected(other_error(prefix + ": not a regular file - left as it is"));
  // A restore swaps one name: the file's other names would keep the compressed file.
  const auto linked = [&] { return std::unexpected(other_error(prefix + kSeveralNamesText)); };
  if (st->st_nlink > 1) return linked();

  auto reader = stage_clone(path, folder_fd, nullptr, held.fd, &*st, &held_system);
  if (!reader) return std::unexpected(file_op_error(prefix, reader.error()));
  // The second clone from the first: the file is not looked up again, and both hold the same.
  auto target = clone_again(*reader);
  if (!target) {
    (void)remove_staged(*reader);
    return std::unexpected(file_op_error(prefix, target.error()));
  }
  // Proved as a compressed clone is: what takes the file's place holds all of its bytes and
  // nothing of its form, whatever a failing disk made of the steps on the way.
  const bool prove = restore_proof.load(std::memory_order_relaxed);
  auto copied = copy_plain(*reader, *target, prove);
  (void)remove_staged(*reader);
  if (!copied) {
    (void)remove_staged(*target);
    return std::unexpected(file_op_error(prefix, copied.error()));
  }

  const auto in_use = [&] {
    return std::unexpected(
        other_error(prefix + ": the file is open for writing by another process - left as it is"));
  };
  at_step(EngineStep::RestoreBeforeOpenCheck, shown);
  // A writer would lose what it writes to the file being replaced; the look is kept through the
  // swap as for compression.
  const FileSnapshot& was = reader->snapshot;
  WriterGuard writers = WriterGuard::take_fd(held.fd, was.device, was.inode);
  if (!writers.holds() && writers.writer_seen()) {
    (void)remove_staged(*target);
    return in_use();
  }
  at_step(EngineStep::RestoreBeforePromote, shown);
  auto promoted = promote_staged(
      *target, path, was, &writers, [&] { at_step(EngineStep::RestoreAfterSwap, shown); }, shown,
      held.fd);
  if (!promoted) return std::unexpected(file_op_error(prefix, promoted.error().error));
  if (*promoted == Promotion::InUse) return in_use();
  if (*promoted == Promotion::Linked) return linked();
  if (*promoted == Promotion::Changed)
    return std::unexpected(
        other_error(prefix + ": file changed during decompression - left as it is"));
  auto after = sys_lstat(path);
  if (!after) return std::unexpected(after_swap_error(shown, after.error()));
  return RestoreOutcome{before, allocated_blocks(after->st_blocks)};
}

}  // namespace

std::expected<RestoreOutcome, FileOpError> restore_path(const std::string& path) {
  return restore_at(path, path, -1);
}

std::expected<RestoreOutcome, FileOpError> restore_path_in(int folder_fd, const std::string& name,
                                                           const std::string& shown) {
  return restore_at(pinned_path(folder_fd, name), shown, folder_fd);
}

}  // namespace vortle::brimfold
