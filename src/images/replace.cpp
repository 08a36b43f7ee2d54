#include "images/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "brimfold/src/staging.h"
#include "images/temporaries.h"
#include "platform/acl.h"
#include "platform/file.h"
#include "platform/flush.h"
#include "platform/rename.h"
#include "platform/xattr.h"

namespace vortle::images {

namespace {

bool valid_time(const timespec& t) { return t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000; }

std::unexpected<OsError> os_fail(int err) { return std::unexpected(qos::os_error(err)); }

// The file open at `fd` on stable storage: 0, or the error.
int full_fsync(int fd) {
  const platform::Status r = platform::full_fsync(fd);
  return r ? 0 : r.error();
}

// The folder's entries of `path` on stable storage (its volume's, through `file_fd`, a file in
// it, where the folder cannot be read). A failure means the disk did not confirm the rename
// before it: nothing may be let go on its word.
std::expected<void, OsError> flush_folder_of(const std::string& path, int file_fd) {
  auto r = brimfold::flush_folder_of(path, -1, file_fd);
  if (r) return {};
  return std::unexpected(OsError{r.error().raw_os_error().value_or(EIO), r.error().to_string()});
}

// A removal of a replacement mark is tried this often before it is reported.
constexpr int kMarkRemovalAttempts = 3;

std::function<int(const std::string&)>& mark_removal_hook() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&, const std::string&)>& after_swap_hook() {
  static std::function<void(const std::string&, const std::string&)> hook;
  return hook;
}

}  // namespace

void set_mark_removal_hook_for_testing(std::function<int(const std::string& path)> hook) {
  mark_removal_hook() = std::move(hook);
}

void set_after_swap_hook_for_testing(
    std::function<void(const std::string& temp, const std::string& destination)> hook) {
  after_swap_hook() = std::move(hook);
}

std::string_view image_skip_reason_text(ImageSkipReason r) {
  using R = ImageSkipReason;
  switch (r) {
    case R::NotRegularFile:
      return "not a regular file";
    case R::HardLinked:
      return "more than one hard link";
    case R::OtherOwner:
      return "owned by another user";
    case R::GroupNotSet:
      return "the original's group could not be given to the new file";
    case R::Dataless:
      return "its data is not on the device";
    case R::TooRecent:
      return "modified too recently";
    case R::DestinationExists:
      return "a file with the new name exists already";
    case R::TrailingData:
      return "data after the end of the JPEG";
    case R::IncompleteJpeg:
      return "not a complete JPEG";
    case R::NotTranscodable:
      return "cannot be converted losslessly";
    case R::InLibraryOrPackage:
      return "inside a library or package";
    case R::PngSource:
      return "PNG source";
    case R::RoundTripMismatch:
      return "the round trip does not reproduce the original";
    case R::OriginalChanged:
      return "the original changed while it was being replaced";
    case R::OpenForWriting:
      return "open for writing by another process";
    case R::UnsupportedExtension:
      return "only .jpg and .jpeg files are converted";
  }
  return "skipped";
}

std::string image_outcome_json(const ImageOutcome& o) {
  nlohmann::ordered_json j;
  switch (o.kind) {
    case ImageOutcome::Kind::Converted:
      j["outcome"] = "converted";
      j["sizeBefore"] = o.size_before;
      j["sizeAfter"] = o.size_after;
      break;
    case ImageOutcome::Kind::Declined:
      j["outcome"] = "declined";
      break;
    case ImageOutcome::Kind::Skipped:
      j["outcome"] = "skipped";
      j["reason"] = static_cast<unsigned>(o.reason);
      j["reasonText"] = image_skip_reason_text(o.reason);
      break;
    case ImageOutcome::Kind::Failure:
      j["outcome"] = "failure";
      j["message"] = utf8_lossy(o.message);
      break;
  }
  if (!o.warning.empty()) j["warning"] = utf8_lossy(o.warning);
  return j.dump();
}

bool snapshots_equal(const FileSnapshot& a, const FileSnapshot& b) {
  if (a.size != b.size || a.identity != b.identity) return false;
  if (a.modified.has_value() != b.modified.has_value()) return false;
  if (a.modified &&
      (a.modified->tv_sec != b.modified->tv_sec || a.modified->tv_nsec != b.modified->tv_nsec)) {
    return false;
  }
  return a.status_changed_sec == b.status_changed_sec &&
         a.status_changed_nsec == b.status_changed_nsec;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove_now();
    path_ = std::move(o.path_);
    kept_ = o.kept_;
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    o.kept_ = true;
  }
  return *this;
}

void TempFile::remove_now() {
  if (!kept_ && !path_.empty()) (void)::unlink(path_.c_str());
  kept_ = true;
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::expected<void, OsError> TempFile::claim() {
  // Read-only: a descriptor open for writing would make the file look in use to a later look.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    kept_ = true;  // the name is not ours
    return os_fail(errno);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
  kept_ = false;
  // Marked as ours at once, through its own descriptor, so that a sweep can tell it from a
  // user's file that ever comes to lie under a temporary's name.
  if (auto marked = mark_temporary(fd); !marked) {
    return std::unexpected(marked.error());  // removed when dropped
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return os_fail(errno);  // removed when dropped
  return {};
}

std::uint8_t check_image_eligible_at(const platform::Stat& st, std::uint64_t min_age_secs,
                                     std::uint32_t min_age_nanos, const timespec& now, uid_t euid) {
  using R = ImageSkipReason;
  if ((st.st_mode & S_IFMT) != S_IFREG) return static_cast<std::uint8_t>(R::NotRegularFile);
  if (st.st_flags & SF_DATALESS) return static_cast<std::uint8_t>(R::Dataless);
  if (st.st_nlink > 1) return static_cast<std::uint8_t>(R::HardLinked);
  if (st.st_uid != euid) return static_cast<std::uint8_t>(R::OtherOwner);
  const timespec& m = st.st_mtimespec;
  if (!valid_time(m)) return static_cast<std::uint8_t>(R::TooRecent);
  // Elapsed time from the modification to now; a time in the future has none.
  std::int64_t secs = static_cast<std::int64_t>(now.tv_sec) - m.tv_sec;
  std::int64_t nanos = static_cast<std::int64_t>(now.tv_nsec) - m.tv_nsec;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  if (secs < 0) return static_cast<std::uint8_t>(R::TooRecent);
  const auto usecs = static_cast<std::uint64_t>(secs);
  if (usecs < min_age_secs || (usecs == min_age_secs && nanos < min_age_nanos)) {
    return static_cast<std::uint8_t>(R::TooRecent);
  }
  return kImageEligible;
}

std::uint8_t check_image_eligible(const platform::Stat& st, std::uint64_t min_age_secs,
                                  std::uint32_t min_age_nanos) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return check_image_eligible_at(st, min_age_secs, min_age_nanos, now, ::geteuid());
}

FileSnapshot snapshot_file(const platform::Stat& st) {
  FileSnapshot s;
  s.identity = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  if (valid_time(st.st_mtimespec)) s.modified = st.st_mtimespec;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.status_changed_sec = st.st_ctimespec.tv_sec;
  s.status_changed_nsec = st.st_ctimespec.tv_nsec;
  return s;
}

TempFile sibling_temp_path(const std::string& path, std::string_view ext) {
  return TempFile(with_file_name(path, random_temp_name(ext)));
}

std::string replacement_mark_of(const platform::Stat& original) {
  const FileSnapshot s = snapshot_file(original);
  std::string mark = s.identity + " " + std::to_string(s.size);
  if (s.modified)
    mark += " " + std::to_string(s.modified->tv_sec) + "." + std::to_string(s.modified->tv_nsec);
  return mark;
}

std::optional<std::string> replacement_mark_on(const std::string& path) {
  char buf[256];
  auto n = platform::getxattr(path.c_str(), kReplacementMark, buf, sizeof buf, 0,
                              platform::XATTR_NOFOLLOW);
  if (!n) return std::nullopt;
  return std::string(buf, *n);
}

namespace {

// Removes the mark from a read-only file of this user's: its mode (given after the mark was set)
// forbids the removal even to the owner, so write access is lent for the removal alone.
bool drop_mark_lending_write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct ::stat st {};
  bool dropped = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & S_IWUSR) == 0 && ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0) {
    const auto removed = platform::fremovexattr(fd, kReplacementMark, 0);
    dropped = removed || removed.error() == ENOATTR;
    // The mode as it was, or the file would stay writable: that is a failure to report too.
    if (::fchmod(fd, st.st_mode & 07777) != 0) dropped = false;
    if (dropped) (void)platform::full_fsync(fd);
  }
  ::close(fd);
  return dropped;
}

}  // namespace

std::string drop_replacement_mark(const std::string& path) {
  int err = 0;
  for (int attempt = 0; attempt < kMarkRemovalAttempts; ++attempt) {
    if (const auto& hook = mark_removal_hook(); hook) {
      if (const int injected = hook(path); injected != 0) {
        err = injected;
        continue;
      }
    }
    const auto removed =
        platform::removexattr(path.c_str(), kReplacementMark, platform::XATTR_NOFOLLOW);
    // Gone already (another run finished the pair meanwhile) is gone.
    if (removed || removed.error() == ENOATTR || removed.error() == ENOTSUP ||
        removed.error() == EOPNOTSUPP) {
      return {};
    }
    err = removed.error();
    if ((err == EACCES || err == EPERM) && drop_mark_lending_write(path)) return {};
  }
  return "Could not remove the attribute " + std::string(kReplacementMark) + " from " +
         utf8_lossy(path) + ": " + qos::os_error_text(err) +
         "; the next run that meets the file removes it";
}

bool forget_unmatched_mark(const std::string& path, const std::optional<std::string>& second,
                           std::string& warning) {
  const auto mark = replacement_mark_on(path);
  if (!mark) return false;
  if (second) {
    auto st = platform::lstat(second->c_str());
    if (!st && st.error() != ENOENT && st.error() != ENOTDIR) return false;  // cannot tell
    if (st && replacement_mark_of(*st) == *mark) return false;               // a half-done pair
  }
  std::string failed = drop_replacement_mark(path);
  if (failed.empty()) return true;
  warning = std::move(failed);
  return false;
}

std::expected<TempFile, OsError> claimed_sibling(const std::string& path, std::string_view ext) {
  TempFile t = sibling_temp_path(path, ext);
  if (auto c = t.claim(); !c) return std::unexpected(c.error());
  return t;
}

std::expected<std::optional<Reservation>, OsError> reserve_destination(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<Reservation>();
  if (errno != ENOENT) return os_fail(errno);
  return std::optional<Reservation>(Reservation{path});
}

std::expected<ToolInput, OsError> tool_input(const std::string& path, const platform::Stat& st,
                                             TempFile copy) {
  if (!(st.st_flags & platform::UF_COMPRESSED)) {
    copy.keep();  // nothing was made there
    return ToolInput{path, std::move(copy)};
  }
  auto in = platform::open(path.c_str(), O_RDONLY);
  if (!in) {
    copy.keep();
    return os_fail(in.error());
  }
  // A private copy (the folder it lies in may be readable by others), claimed like every
  // temporary of a branch.
  if (auto c = copy.claim(); !c) return std::unexpected(c.error());
  const int out = ::open(copy.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return os_fail(errno);
  std::vector<char> buf(1 << 16);
  int err = 0;
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) {
      if (n.error() == EINTR) continue;
      err = n.error();
      break;
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n && err == 0) {
      const ssize_t w = ::write(out, buf.data() + done, *n - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EINTR) {
        err = errno;
      }
    }
    if (err != 0) break;
  }
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return os_fail(err);  // the copy removes itself
  std::string copy_path = copy.path();
  return ToolInput{std::move(copy_path), std::move(copy)};
}

namespace {

// The original's access ACL onto the new file. Without it a named user's entry would be lost
// and the mode's group bits, which show the ACL's mask, would become the owning group's own.
std::expected<void, OsError> carry_access_acl(const std::string& from, const std::string& to) {
  auto acl = platform::acl_get_link_np(from.c_str(), platform::ACL_TYPE_EXTENDED);
  if (!acl) {
    const int e = acl.error();
    if (e == ENOENT || e == ENOTSUP || e == EOPNOTSUPP) return {};  // none beyond the mode
    return os_fail(e);
  }
  if (auto set = platform::acl_set_link_np(to.c_str(), platform::ACL_TYPE_EXTENDED, acl->to_text());
      !set) {
    return os_fail(set.error());
  }
  return {};
}

// Moves `from` to the free name `to` without replacing a file that appeared there.
// RENAME_EXCL where the file system has it; elsewhere an exclusive placeholder claims the name
// for the moment the rename takes.
std::expected<bool, OsError> rename_to_free_name(const std::string& from, const std::string& to) {
  const auto r = platform::renamex_np(from.c_str(), to.c_str(), platform::RENAME_EXCL);
  if (r) return true;
  if (r.error() == EEXIST) return false;
  if (r.error() != EINVAL && r.error() != ENOTSUP && r.error() != EOPNOTSUPP) {
    return os_fail(r.error());
  }
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return os_fail(errno);
  }
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(to.c_str());
    return os_fail(err);
  }
  return true;
}

// Copies every attribute but the compression's own; a failure to write one of the system's
// ("com.apple.") names is passed over.
std::expected<void, OsError> copy_attributes(const std::string& from, const std::string& to) {
  auto size = platform::listxattr(from.c_str(), nullptr, 0, platform::XATTR_NOFOLLOW);
  if (!size) return os_fail(size.error());
  std::vector<char> names(*size);
  if (*size > 0) {
    auto got =
        platform::listxattr(from.c_str(), names.data(), names.size(), platform::XATTR_NOFOLLOW);
    if (!got) return os_fail(got.error());
    names.resize(*got);
  }
  std::vector<unsigned char> value;
  for (std::size_t i = 0; i < names.size();) {
    const std::string name(names.data() + i);
    i += name.size() + 1;
    if (name.empty() || name == platform::XATTR_DECMPFS_NAME ||
        name == platform::XATTR_RESOURCEFORK_NAME || name == kReplacementMark ||
        name == brimfold::kCloneMark) {
      continue;
    }
    auto vsize =
        platform::getxattr(from.c_str(), name.c_str(), nullptr, 0, 0, platform::XATTR_NOFOLLOW);
    if (!vsize) return os_fail(vsize.error());
    value.resize(*vsize);
    std::size_t vlen = 0;
    if (*vsize > 0) {
      auto got = platform::getxattr(from.c_str(), name.c_str(), value.data(), value.size(), 0,
                                    platform::XATTR_NOFOLLOW);
      if (!got) return os_fail(got.error());
      vlen = *got;
    }
    auto set = platform::setxattr(to.c_str(), name.c_str(), value.data(), vlen, 0,
                                  platform::XATTR_NOFOLLOW);
    if (!set && name.rfind("com.apple.", 0) != 0) return os_fail(set.error());
  }
  return {};
}

}  // namespace

std::expected<void, OsError> flush_file_and_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  const int err = full_fsync(fd);
  auto flushed = err != 0 ? os_fail(err) : flush_folder_of(path, fd);
  ::close(fd);
  return flushed;
}

std::expected<FinalizeResult, OsError> finalize_replacement(
    const std::string& original, const platform::Stat& status, const FileSnapshot& snapshot,
    TempFile temp, const std::string& destination, std::optional<Reservation> reservation) {
  const char* tpath = temp.path().c_str();
  // Read-only, and opened before the mode may take the owner's access away: for the group, the
  // times, the mode and the flush, which a name swapped meanwhile cannot send elsewhere.
  const int tfd = ::open(tpath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (tfd < 0) return os_fail(errno);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_tfd{tfd};
  // 1. Group.
  struct ::stat tst {};
  if (::fstat(tfd, &tst) != 0) return os_fail(errno);
  if (tst.st_gid != status.st_gid) {
    if (::fchown(tfd, static_cast<uid_t>(-1), status.st_gid) != 0) {
      return FinalizeResult{true, 0, ImageSkipReason::GroupNotSet, {}};
    }
  }
  // 2. Extended attributes. Under a new name the new file says, until the original is gone,
  // which file it replaces (set before the mode, which may forbid writing attributes).
  if (auto copied = copy_attributes(original, temp.path()); !copied) {
    return std::unexpected(copied.error());
  }
  if (reservation) {
    const std::string mark = replacement_mark_of(status);
    // A volume without attributes goes without the mark: a half-done replacement there is
    // left for the user, as before.
    if (auto set = platform::setxattr(tpath, kReplacementMark, mark.data(), mark.size(), 0,
                                      platform::XATTR_NOFOLLOW);
        !set && set.error() != ENOTSUP && set.error() != EOPNOTSUPP) {
      return os_fail(set.error());
    }
  }
  // 3. Times. Linux keeps no settable creation time, so only access and modification are given.
  if (!valid_time(status.st_atimespec) || !valid_time(status.st_mtimespec)) {
    return std::unexpected(OsError{EINVAL, "invalid timestamp"});
  }
  {
    const timespec times[2] = {status.st_atimespec, status.st_mtimespec};
    if (::futimens(tfd, times) != 0) return os_fail(errno);
  }
  // 4. The file stops being one of our temporaries: it is about to become the user's, which no
  // sweep may ever take. (Before the mode, which may forbid writing attributes.)
  if (auto unmarked = unmark_temporary(temp.path()); !unmarked) {
    return std::unexpected(unmarked.error());
  }
  // 5. Mode, then the ACL, whose mask the mode's group bits show.
  if (::fchmod(tfd, status.st_mode & 07777) != 0) return os_fail(errno);
  if (auto acl = carry_access_acl(original, temp.path()); !acl) {
    return std::unexpected(acl.error());
  }
  // 6. The new size, and the new file whole on stable storage (its data, attributes, times and
  // mode) before any name points at it.
  if (::fstat(tfd, &tst) != 0) return os_fail(errno);
  const auto new_size = static_cast<std::uint64_t>(tst.st_size);
  if (const int err = full_fsync(tfd); err != 0) return os_fail(err);
  // 7. Only an original that nobody is writing to and that is unchanged is replaced: a writer's
  // later bytes would go to the replaced file, and be lost with it. The look is kept until the
  // new file is in place, so that a writer who comes meanwhile waits, is seen, and finds the
  // original where it was.
  auto writers =
      brimfold::WriterGuard::take(original, brimfold::file_identity(status.st_dev, status.st_ino));
  if (writers.writer_seen()) return FinalizeResult{true, 0, ImageSkipReason::OpenForWriting, {}};
  auto now = platform::lstat(original.c_str());
  if (!now || !snapshots_equal(snapshot_file(*now), snapshot)) {
    return FinalizeResult{true, 0, ImageSkipReason::OriginalChanged, {}};
  }
  if (writers.holds() && writers.writer_seen()) {
    return FinalizeResult{true, 0, ImageSkipReason::OpenForWriting, {}};
  }
  // 8. Into place: over the original, or under the reserved name without replacing anything.
  // The folder is flushed before the replaced file's name goes, so that the new name is on the
  // disk before the old one is lost.
  if (reservation) {
    auto moved = rename_to_free_name(temp.path(), destination);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return FinalizeResult{true, 0, ImageSkipReason::DestinationExists, {}};
    // A writer who came meanwhile keeps the original, and the new file goes.
    if (writers.writer_seen()) {
      (void)::unlink(destination.c_str());
      return FinalizeResult{true, 0, ImageSkipReason::OpenForWriting, {}};
    }
    temp.keep();
    if (auto flushed = flush_folder_of(destination, tfd); !flushed) {
      // Both names stay; the new file's mark lets the next run finish the replacement.
      writers.release();
      return std::unexpected(OsError{
          flushed.error().code, destination + " was written, but the disk did not confirm it (" +
                                    flushed.error().text + "); " + original + " is kept"});
    }
  } else if (auto swapped = platform::renamex_np(tpath, destination.c_str(), platform::RENAME_SWAP);
             swapped) {
    if (const auto& hook = after_swap_hook(); hook) hook(temp.path(), destination);
    // Swapped, so that the original can be put back if a writer came for it meanwhile; the
    // temporary name holds the original now.
    if (writers.writer_seen()) {
      const auto back = platform::renamex_np(tpath, destination.c_str(), platform::RENAME_SWAP);
      writers.release();
      if (!back) {
        temp.keep();  // the original is under that name now: not to be removed
        // A temporary's name is what sweeps of leftovers look at: the original moves to a name
        // that says what it is, and stays there for the user. Where it cannot, it stays under
        // the temporary's name, which sweeps leave alone too, since it carries no mark.
        const std::string kept = brimfold::keep_displaced(temp.path(), destination);
        return std::unexpected(OsError{
            back.error(), destination +
                              " was opened for writing while being replaced and couldn't be "
                              "swapped back; it is at " +
                              kept + ": " + qos::os_error_text(back.error())});
      }
      return FinalizeResult{true, 0, ImageSkipReason::OpenForWriting, {}};
    }
    if (auto flushed = flush_folder_of(destination, tfd); !flushed) {
      // The disk did not confirm the swap, so the photo is not answered as converted: the
      // original is not let go, but kept where the user sees it (a temporary's name without the
      // mark, which no sweep takes, where it cannot).
      writers.release();
      temp.keep();
      const std::string kept = brimfold::keep_displaced(temp.path(), destination);
      return std::unexpected(OsError{
          flushed.error().code, destination + " was converted, but the disk did not confirm it (" +
                                    flushed.error().text + "); the original is kept at " + kept});
    }
    (void)::unlink(tpath);
    temp.keep();
  } else if (swapped.error() != EINVAL) {
    // Only a volume that cannot swap takes the plain rename below; any other failure is said.
    return os_fail(swapped.error());
  } else if (::rename(tpath, destination.c_str()) != 0) {
    return os_fail(errno);
  } else {
    temp.keep();
    // Replaced outright, with no way back: the answer waits for the disk's word.
    if (auto flushed = flush_folder_of(destination, tfd); !flushed) {
      writers.release();
      return std::unexpected(OsError{flushed.error().code, destination +
                                                               " was converted, but the disk did "
                                                               "not confirm it (" +
                                                               flushed.error().text + ")"});
    }
  }
  // 9. Under a new name the original goes; if it cannot, the new file goes instead, so that
  // never both remain.
  std::string warning;
  if (reservation) {
    if (::unlink(original.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(destination.c_str());
      return os_fail(err);
    }
    // Done: the mark has nothing left to tell. One that stays is reported, and the next run
    // that meets the file takes it off, since no second name matches it any more.
    warning = drop_replacement_mark(destination);
  }
  writers.release();
  // 10. The folder's entries on stable storage as they end. The new file's name was confirmed
  // before the original's went: a failure here can at most bring the original's name back.
  (void)flush_folder_of(destination, tfd);
  return FinalizeResult{false, new_size, ImageSkipReason::OriginalChanged, std::move(warning)};
}

}  // namespace vortle::images
