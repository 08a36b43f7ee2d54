#include "brimfold/src/apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "brimfold/src/eligibility.h"
#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "platform/flush.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

IoResult<void> remove_xattr_if_present(const std::string& path, const char* name) {
  auto r = remove_xattr(path, name);
  if (!r && r.error().raw_os_error() != ENOATTR) return r;
  return {};
}

// Reads from `offset` until the buffer is full or the end of the file. A short read that reaches
// `end` (where the file ended when it was looked at) is taken as that end without asking again.
IoResult<std::size_t> fill_at(platform::File& f, std::uint8_t* buf, std::size_t n,
                              std::uint64_t offset,
                              std::uint64_t end = std::numeric_limits<std::uint64_t>::max()) {
  std::size_t got = 0;
  while (got < n) {
    auto r = f.pread(buf + got, n - got, offset + got);
    if (!r) {
      if (r.error() == EINTR) continue;
      return os_err(r.error());
    }
    if (*r == 0) break;
    got += *r;
    if (got < n && offset + got >= end) break;
  }
  return got;
}

// `p` as the caller would name it: the file itself, or a name beside it, through `shown`.
std::string shown_as(const std::string& p, const std::string& path, const std::string& shown) {
  if (shown.empty() || shown == path) return p;
  if (p == path) return shown;
  auto folder = parent_of(path);
  auto shown_folder = parent_of(shown);
  if (!folder || !shown_folder || parent_of(p) != folder) return p;
  return join_path(shown_folder->empty() ? std::string(".") : *shown_folder,
                   p.substr(p.find_last_of('/') + 1));
}

bool same_as_snapshot(const platform::Stat& st, const FileSnapshot& s) {
  return snapshot_from_stat(st).same_status(s);
}

}  // namespace

IoResult<EngineOutcome> apply_compressed_form(const std::string& path, const StagedClone& staged,
                                              const SourceFile& file, BuiltForm form,
                                              std::uint64_t basis, const FileSnapshot& snapshot,
                                              const EngineOptions& options,
                                              ProgressTracker& tracker) {
  const std::string& clone = staged.staged_path;
  // The clone was made from the file as snapshotted: its flags are the file's.
  const std::uint32_t clone_flags = staged.snapshot.flags;
  if ((clone_flags & platform::UF_COMPRESSED) != 0) {
    // Recompressing: the old form goes first.
    if (auto r = clear_compressed_flag(clone); !r) return std::unexpected(r.error());
    if (auto r = remove_xattr_if_present(clone, platform::XATTR_DECMPFS_NAME); !r)
      return std::unexpected(r.error());
    if (auto r = remove_xattr_if_present(clone, platform::XATTR_RESOURCEFORK_NAME); !r)
      return std::unexpected(r.error());
  }

  const std::uint64_t budget = scaled_budget(options.ratio, basis);
  ForkSink sink(clone + platform::kNamedForkSuffix);
  auto written = write_resource_fork_form(std::move(form), file, budget, tracker, sink);
  if (!written) return std::unexpected(written.error());

  std::vector<std::uint8_t> attr;
  Algorithm algo;
  std::uint64_t fork_length = 0;
  if (auto* in = std::get_if<InlineForm>(&*written)) {
    attr = std::move(in->attr);
    algo = in->algorithm;
  } else if (auto* fk = std::get_if<ForkForm>(&*written)) {
    attr.assign(fk->header.begin(), fk->header.end());
    algo = fk->algorithm;
    fork_length = fk->fork_length;
  } else if (auto* nw = std::get_if<NotWorthwhile>(&*written)) {
    return EngineOutcome(*nw);
  } else {
    return EngineOutcome(EngineOutcome::Cancelled{});
  }

  // E2BIG: the inode has no room for the attribute (1 KiB blocks keep little); the form cannot be
  // stored, which makes the file not worth compressing rather than an error. Set through the
  // clone's locked descriptor, before the handle below reads the clone's state.
  const EngineOutcome not_worthwhile(NotWorthwhile{file.size()});
  if (!staged.lock)
    return std::unexpected(IoError::message(IoErrorKind::Other, "the clone is not locked"));
  // The clone's own form, written as such: its flag was never set or is cleared above.
  if (auto r = platform::fsetxattr(*staged.lock, platform::XATTR_DECMPFS_NAME, attr.data(),
                                   attr.size(), 0, platform::XATTR_SHOWCOMPRESSION);
      !r)
    return r.error() == E2BIG ? IoResult<EngineOutcome>(not_worthwhile) : os_err(r.error());
  std::int64_t after_blocks = 0;
  {
    // One handle for the rest of the form: the data now lives only in the compressed form; the
    // file's other flags (hidden, no-dump, ...) are its own and stay; the times are the file's.
    auto f = open_path(clone, O_WRONLY | O_NOFOLLOW);
    if (!f) return std::unexpected(f.error());
    if (auto r = f->ftruncate(0); !r) return os_err(r.error());
    const std::uint32_t kept = clone_flags & ~platform::UF_COMPRESSED;
    if (auto r = platform::fchflags(*f, kept | platform::UF_COMPRESSED); !r)
      return r.error() == E2BIG ? IoResult<EngineOutcome>(not_worthwhile) : os_err(r.error());
    if (auto r = set_file_times(*f, staged.times.atime, staged.times.mtime); !r)
      return std::unexpected(r.error());
    auto now = f->fstat();
    if (!now) return os_err(now.error());
    after_blocks = now->st_blocks;
    // The form is written: its writeback starts now and runs beside the read-back, so that the
    // flush before the swap waits for less.
    platform::start_writeback(f->native_handle());
    if (auto r = f->close(); !r) return os_err(r.error());
  }
  const std::uint64_t stored_size = attr.size() + fork_length;
  // What the disk really gives back: an attribute that needs a block of its own can cost what the
  // bytes saved, so a form that does not lower the allocation is no saving. A ratio above 1 asks
  // for larger forms too; they may then take up to that many times the blocks.
  {
    const auto before = static_cast<double>(file.status.st_blocks);
    const auto after = static_cast<double>(after_blocks);
    if (options.ratio <= 1.0 ? after >= before : after > before * options.ratio)
      return not_worthwhile;
  }

  if (options.clone_aware) {
    auto share = clone_share_state(file);
    if (!share) return std::unexpected(share.error());
    std::uint64_t test_basis = basis;
    if (share->kind == ShareState::Kind::AllShared) test_basis = 0;
    if (share->kind == ShareState::Kind::PartlyShared)
      test_basis = std::min(share->private_bytes, basis);
    if (stored_size > scaled_budget(options.ratio, test_basis))
      return EngineOutcome(EngineOutcome::Skipped{SkipReason::SharedBlocks});
  }

  bool different = false;
  if (options.verify) {
    // A read-only handle: opening a compressed file for writing would decompress it. Reading
    // the clone back must not move its access time: the file keeps the one it had.
    auto reader = open_path(clone, O_RDONLY | O_NOFOLLOW | O_NOATIME);
    const bool atime_kept = static_cast<bool>(reader);
    if (!reader && reader.error().raw_os_error() == EPERM)
      reader = open_path(clone, O_RDONLY | O_NOFOLLOW);
    if (!reader) return std::unexpected(reader.error());
    auto rb = read_back(*reader, file.file, tracker, file.size());
    if (!rb) return std::unexpected(rb.error());
    if (*rb == ReadBack::Cancelled) return EngineOutcome(EngineOutcome::Cancelled{});
    if (!atime_kept) {
      if (auto r = set_file_times(*reader, staged.times.atime, staged.times.mtime); !r)
        return std::unexpected(r.error());
    }
    different = *rb == ReadBack::Different;
  }
  if (different) {
    // A change of the original wins over a read-back difference. A form read back the same goes
    // on to the swap, whose first step is the same look.
    auto same = is_unchanged(snapshot, path);
    if (!same || !*same) return EngineOutcome(EngineOutcome::Skipped{SkipReason::Changed});
    return std::unexpected(IoError::payload(VerifyMismatch{algo}));
  }
  return EngineOutcome(EngineOutcome::Done{algo, file.size(), stored_size});
}

IoResult<ReadBack> read_back(platform::File& staged, platform::File& original,
                             ProgressTracker& tracker, std::optional<std::uint64_t> size) {
  // Blocks of 1 MiB, or just over the file's size for a smaller file: zero-filling 2 MiB for
  // every small file would cost more than reading it.
  std::size_t kBlock = 1 << 20;
  if (!size) {
    if (auto st = original.fstat(); st && st->st_size >= 0)
      size = static_cast<std::uint64_t>(st->st_size);
  }
  if (size) kBlock = static_cast<std::size_t>(std::clamp<std::uint64_t>(*size + 1, 4096, kBlock));
  auto a = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  auto b = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  // Both from their starts, whatever was read through them before.
  for (std::uint64_t off = 0;;) {
    if (tracker.cancelled()) return ReadBack::Cancelled;
    auto na = fill_at(staged, a.get(), kBlock, off);
    if (!na) return std::unexpected(na.error());
    auto nb = size ? fill_at(original, b.get(), kBlock, off, *size)
                   : fill_at(original, b.get(), kBlock, off);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb || std::memcmp(a.get(), b.get(), *na) != 0) return ReadBack::Different;
    // A short fill saw the end of both: nothing is left to compare.
    if (*na < kBlock) return ReadBack::Same;
    off += *na;
  }
}

EngineResult<Promotion> promote_staged(const StagedClone& staged, const std::string& path,
                                       const FileSnapshot& snapshot, WriterGuard* writers,
                                       const std::function<void()>& after_swap,
                                       const std::string& shown, int original_fd) {
  std::string clone = staged.staged_path;
  auto drop = [&] { (void)unlink_path(clone); };
  std::optional<StagedClone> beside;  // the clone moved into the file's own folder

  // The path's status that this look found the same: the checks below take the file's identity
  // and its count of names from it.
  platform::Stat looked;
  auto same = is_unchanged(snapshot, path, &looked);
  if (!same || !*same) {
    drop();
    return Promotion::Changed;
  }
  if (staged.identity) {
    // As root the path must still lead to the same file in the same directory: a swapped-in link
    // or directory must not redirect the swap. Through a pinned folder the names above it no
    // longer matter: its descriptor is the folder. Otherwise the names the swap will take must
    // lead there: the folder and the file they resolve to now, by their identity alone (the
    // system's status), are the ones resolved without links when the file was staged.
    const PathIdentity& id = *staged.identity;
    const bool pinned = staged.folder_fd >= 0;
    bool ok = true;
    if (pinned) {
      auto now = pinned_identity(staged.folder_fd, staged.file_name);
      ok = now && *now == id;
    }
    if (ok && !pinned) ok = looked.st_dev == id.file_device && looked.st_ino == id.file_inode;
    if (ok && !pinned) {
      auto parent = parent_of(path);
      if (parent && parent->empty()) *parent = ".";
      auto pst = parent ? sys_lstat(*parent)
                        : IoResult<SystemStat>(std::unexpected(
                              IoError::message(IoErrorKind::InvalidInput, "no parent")));
      ok = pst && static_cast<std::int64_t>(pst->st_dev) == id.parent_device &&
           pst->st_ino == id.parent_inode;
    }
    if (!ok) {
      drop();
      return Promotion::Changed;
    }
  }

  // A writer who came while the file was held waits: there is nothing to undo yet.
  if (writers != nullptr && writers->holds() && writers->writer_seen()) {
    drop();
    return Promotion::InUse;
  }
  // A swap moves one name only: a file that gained another name meanwhile would become two.
  if (looked.st_nlink > 1) {
    drop();
    return Promotion::Linked;
  }

  // The swap may reach the disk before the clone's data does: the clone goes there first, or a
  // power cut would leave the file's name on a file of zeros with the original gone.
  if (auto r = settle_clone(staged); !r) {
    drop();
    return std::unexpected(EngineError(r.error()));
  }
  // The folder that holds the file now: flushed before the file it replaced is let go, so that
  // what the caller is told is what the disk holds.
  const auto flush_folder = [&]() -> IoResult<void> {
    // Through the clone that now stands in it where the folder cannot be read.
    return flush_folder_of(path, staged.folder_fd, staged.lock ? *staged.lock : -1);
  };
  auto swapped = swap_paths(clone, path);
  if (!swapped && swapped.error().raw_os_error() == EXDEV) {
    // The staging folder lies on another mount of the volume: the file's own folder can swap.
    if (auto b = restage_beside(staged, path)) {
      drop();
      beside = std::move(*b);
      clone = beside->staged_path;
      if (auto r = settle_clone(*beside); !r) {
        drop();
        return std::unexpected(EngineError(r.error()));
      }
      swapped = swap_paths(clone, path);
    }
  }
  if (!swapped) {
    const auto e = swapped.error().raw_os_error();
    if (e == EINVAL || e == ENOTSUP) {
      // The volume cannot swap: replace the file outright; there is no way back on this road.
      if (auto r = rename_path(clone, path); !r) {
        drop();
        return std::unexpected(EngineError(r.error()));
      }
      if (auto r = flush_folder(); !r) {
        return std::unexpected(EngineError(
            IoError::message(r.error().kind(), lossy_utf8(shown_as(path, path, shown)) +
                                                   " was replaced, but the disk did not confirm "
                                                   "it (" +
                                                   r.error().to_string() + ")")));
      }
      return Promotion::Promoted;
    }
    drop();
    return std::unexpected(EngineError(swapped.error()));
  }

  if (after_swap) after_swap();
  // The clone's name now holds the file that was replaced. A writer holding it now would lose
  // what it writes; one that wrote and closed before this look changed it. The writers are looked
  // for first, so that nothing written before the look escapes the unchanged check after it.
  const bool held = writers != nullptr && writers->writer_seen();
  bool intact = false;
  bool linked = false;  // a link made just before the swap still names the replaced file
  {
    // The staging name must hold the very file held open; its status and metadata are then read
    // through the descriptor, in one pass.
    auto named = sys_lstat(clone);
    platform::Stat st;
    auto fp =
        held || !named ? IoResult<std::uint64_t>(0) : metadata_fingerprint_fd(original_fd, st);
    if (!held && named && fp && named->st_ino == st.st_ino &&
        static_cast<std::int64_t>(named->st_dev) == st.st_dev && same_as_snapshot(st, snapshot)) {
      linked = st.st_nlink > 1;
      intact = !linked && *fp == snapshot.fingerprint;
    }
  }
  if (intact) {
    if (auto r = flush_folder(); !r) {
      // The disk did not confirm the swap: the file it replaced is not let go, but kept where the
      // user sees it and no sweep takes it.
      const std::string kept = keep_displaced(clone, path);
      std::string message = lossy_utf8(shown_as(path, path, shown)) +
                            " was replaced, but the disk did not confirm it (" +
                            r.error().to_string() + "); the file it replaced is kept at " +
                            lossy_utf8(shown_as(kept, path, shown));
      return std::unexpected(
          EngineError(IoError::message(r.error().kind(), std::move(message)), kept));
    }
    drop();
    return Promotion::Promoted;
  }
  // Changed or written to in the last moments: put it back, and only then let a waiting writer
  // go on, so that its open lands on the file at the path.
  auto back = swap_paths(clone, path);
  if (writers != nullptr) writers->release();
  if (back) {
    // The user's file is at its name again; a power cut must not find the first swap alone.
    (void)flush_folder();
    drop();
    return held ? Promotion::InUse : linked ? Promotion::Linked : Promotion::Changed;
  }
  // The user's newest file is under the staging name now, which every sweep of staging files
  // would take: it moves to a name that says what it is, and stays there for the user.
  const std::string kept = keep_displaced(clone, path);
  std::string message = lossy_utf8(shown_as(path, path, shown)) +
                        " changed while being replaced and couldn't be swapped back; it is at " +
                        lossy_utf8(shown_as(kept, path, shown)) + ": " + back.error().to_string();
  return std::unexpected(
      EngineError(IoError::message(back.error().kind(), std::move(message)), kept));
}

}  // namespace vortle::brimfold
