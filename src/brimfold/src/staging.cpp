#include "brimfold/src/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brimfold/src/fsops.h"
#include "platform/clonefile.h"
#include "platform/file.h"
#include "platform/flush.h"
#include "platform/mount_id.h"
#include "platform/rename.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

std::unexpected<IoError> msg_err(IoErrorKind k, const char* text) {
  return std::unexpected(IoError::message(k, text));
}

// The identity of a file and its folder from their stats; devices as stat.h reports them, the
// Linux number widened.
PathIdentity identity_of(const struct ::stat& folder, const struct ::stat& file) {
  PathIdentity id;
  id.parent_device = static_cast<std::int64_t>(folder.st_dev);
  id.parent_inode = folder.st_ino;
  id.file_device = static_cast<std::int64_t>(file.st_dev);
  id.file_inode = file.st_ino;
  return id;
}

// The system's own status, for the checks that need no emulated state (owner, mode, identity,
// volume): a folder's or a clone's flags play no part in them, and reading them would cost two
// attribute calls per look.
IoResult<struct ::stat> sys_stat(const std::string& path, bool follow) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct ::stat st {};
  if ((follow ? ::stat(*p, &st) : ::lstat(*p, &st)) != 0) return os_err(errno);
  return st;
}

// Closes a descriptor on every path out.
using Fd = platform::UniqueFd;

// The status of the folder open at `dir_fd` for its identity; with `folder`, its whole status as
// the choice of a staging folder asks it, from the same one look.
IoResult<void> folder_identity(int dir_fd, struct ::stat& pst, platform::FolderStatus* folder) {
  if (folder == nullptr) {
    if (::fstat(dir_fd, &pst) != 0) return os_err(errno);
    return {};
  }
  int e = 0;
  auto seen = platform::folder_status_fd(dir_fd, &e);
  if (!seen) return os_err(e);
  *folder = *seen;
  pst.st_dev = static_cast<dev_t>(seen->device);
  pst.st_ino = seen->inode;
  return {};
}

// The path's components after the root: empty names and "." dropped, ".." kept.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    i = j + 1;
  }
  return out;
}

// Clones `source` (or the file open at `source_fd`) to `staged.staged_path` and checks the clone
// against `st`, the original's status (the system's or the emulation's): not a link, the same
// owner and permission bits, the group restored. On success the clone is locked in
// `staged.lock`; on failure it is removed. `source_system`, when given, is the system's status of
// `source_fd`, just read through it (open for reading).
template <class AnyStat>
IoResult<void> clone_checked(const std::string& source, const AnyStat& st, StagedClone& staged,
                             int source_fd = -1, const struct ::stat* source_system = nullptr) {
  auto fail = [&](IoError e) -> IoResult<void> {
    (void)unlink_path(staged.staged_path);
    return std::unexpected(std::move(e));
  };
  int fd = -1;
  if (source_fd >= 0) {
    // The clone's own descriptor from its making: what is checked and locked is the file made.
    auto t = c_path(staged.staged_path);
    if (!t) return std::unexpected(t.error());
    auto made =
        platform::fclonefileat_open(source_fd, AT_FDCWD, *t, platform::CLONE_ACL, source_system);
    if (!made) return os_err(made.error());
    fd = *made;
  } else {
    if (auto r = clone_file(source, staged.staged_path); !r) return std::unexpected(r.error());
    // Raw open: a read-only descriptor reads nothing, so a compressed clone is not decoded.
    fd = ::open(staged.staged_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
      return fail(IoError::message(IoErrorKind::InvalidInput,
                                   "target became a symlink before staging - aborting"));
    if (fd < 0) return fail(IoError::from_errno(errno));
  }
  // The checks below read the clone through its descriptor, locked.
  staged.lock = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(IoError::from_errno(errno));
  struct ::stat cst {};
  if (::fstat(fd, &cst) != 0) return fail(IoError::from_errno(errno));
  if (cst.st_uid != st.st_uid)
    return fail(IoError::message(
        IoErrorKind::PermissionDenied,
        "staged clone's owner does not match the original file - refusing to change its owner"));
  if ((cst.st_mode & 0777) != (st.st_mode & 0777))
    return fail(IoError::message(
        IoErrorKind::PermissionDenied,
        "staged clone's permission bits do not match the original file - refusing to promote"));
  if (cst.st_gid != st.st_gid) {
    if (auto g = restore_group(staged.staged_path, st.st_gid); !g) return fail(g.error());
  }
  // A sweep may have taken the name before the lock: the clone must still be the one locked.
  auto again = sys_stat(staged.staged_path, false);
  if (!again || again->st_ino != cst.st_ino || again->st_dev != cst.st_dev)
    return fail(IoError::message(IoErrorKind::Other, "the staged clone was removed meanwhile"));
  // Named after its own inode, so that a sweep can prove it is a clone if the operation dies.
  const std::string named = staged.staged_path + "." + std::to_string(cst.st_ino);
  auto moved =
      platform::renamex_np(staged.staged_path.c_str(), named.c_str(), platform::RENAME_EXCL);
  if (!moved && (moved.error() == EINVAL || moved.error() == ENOTSUP)) {
    // No exclusive rename here: the random name is not taken by anyone else.
    moved = ::rename(staged.staged_path.c_str(), named.c_str()) == 0
                ? platform::Status{}
                : platform::Status(std::unexpected(errno));
  }
  if (!moved) return fail(IoError::from_errno(moved.error()));
  staged.staged_path = named;
  return {};
}

// As root, a file's own folder may hold its clone only when only root can write to it (a real
// folder, not a link, owned by root, writable by neither group nor others); anyone else's may.
bool own_folder_acceptable(const std::string& parent, bool pinned) {
  if (::geteuid() != 0) return true;
  auto d = sys_stat(parent, pinned);
  return d && S_ISDIR(d->st_mode) && d->st_uid == 0 && (d->st_mode & 0170022) == 0040000;
}

// The clone `staged` cloned again into `folder`, checked and locked as the first was.
IoResult<StagedClone> restage_into(const StagedClone& staged, const std::string& folder) {
  // Through the locked descriptor where there is one: it is the clone, whatever its name holds.
  const int held = staged.lock ? *staged.lock : -1;
  struct ::stat st {};
  if (held >= 0 ? ::fstat(held, &st) != 0 : ::lstat(staged.staged_path.c_str(), &st) != 0)
    return os_err(errno);
  StagedClone again = staged;
  again.lock.reset();
  again.staged_path = join_path(folder, std::string(kStagedPrefix) + random_uuid());
  // The status just read through the locked descriptor, which is open for reading and writing.
  if (auto r = clone_checked(staged.staged_path, st, again, held, held >= 0 ? &st : nullptr); !r)
    return std::unexpected(r.error());
  return again;
}

}  // namespace

std::string recovered_name(const std::string& name, std::time_t when, unsigned number) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local) == 0) stamp[0] = '\0';
  std::string tail = std::string(" (Vortle recovered ") + stamp;
  if (number > 1) tail += " " + std::to_string(number);
  tail += ")";
  // A file name has at most NAME_MAX bytes: the name gives way, cut where no UTF-8 sequence
  // is split.
  std::string head = name;
  if (head.size() + tail.size() > NAME_MAX) {
    std::size_t keep = NAME_MAX > tail.size() ? NAME_MAX - tail.size() : 0;
    while (keep > 0 && keep < head.size() &&
           (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80)
      --keep;
    head.resize(std::min(keep, head.size()));
  }
  return head + tail;
}

std::string keep_displaced(const std::string& displaced, const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  auto parent = parent_of(path);
  std::string beside = parent ? *parent : ".";
  if (beside.empty()) beside = ".";
  const std::string staging = parent_of(displaced).value_or(".");
  const std::time_t now = std::time(nullptr);
  for (const std::string& folder : {beside, staging.empty() ? std::string(".") : staging}) {
    for (unsigned n = 1; n <= 100; ++n) {
      const std::string target = join_path(folder, recovered_name(name, now, n));
      auto moved = platform::renamex_np(displaced.c_str(), target.c_str(), platform::RENAME_EXCL);
      int e = moved ? 0 : moved.error();
      if (e == EINVAL || e == ENOTSUP) {
        // No exclusive rename here: a new link claims the name just as exclusively.
        e = ::link(displaced.c_str(), target.c_str()) == 0 ? 0 : errno;
        if (e == 0) (void)::unlink(displaced.c_str());
      }
      if (e == 0) {
        // The name the message gives is the one the disk holds. A folder that cannot be flushed
        // still holds the file: the name stands either way.
        (void)flush_folder_of(target);
        return target;
      }
      if (e != EEXIST) break;  // this folder cannot take it: the next one
    }
  }
  return displaced;
}

namespace {
std::string& root_staging_folder() {
  static std::string folder;
  return folder;
}
}  // namespace

void set_root_staging_folder(std::string folder) { root_staging_folder() = std::move(folder); }

std::string per_user_staging_dir(uid_t uid) { return "/tmp/" + std::to_string(uid) + ".brimfold"; }

IoResult<PathIdentity> open_beneath_root(const std::string& path, platform::FolderStatus* seen) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (path.empty() || path[0] != '/')
    return msg_err(IoErrorKind::InvalidInput, "path must be absolute");
  const std::vector<std::string> names = components(path);
  if (names.empty()) return msg_err(IoErrorKind::InvalidInput, "path has no file component");
  // The folder in one resolution that refuses a link anywhere on the way, as a walk of the
  // components with O_NOFOLLOW would; the walk stays for kernels without openat2 and for
  // sandboxes whose filters refuse a call they do not know (EPERM).
  const std::size_t cut = path.find_last_of('/');
  const std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
  if (path.substr(cut + 1) != names.back())
    return msg_err(IoErrorKind::InvalidInput, "path does not end in a file name");
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Fd dir(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
  if (dir.fd < 0 && errno != ENOSYS && errno != EPERM) return os_err(errno);
  if (dir.fd < 0) {
    dir.reset(::openat(AT_FDCWD, "/", O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (dir.fd < 0) return os_err(errno);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      const int next = ::openat(dir.fd, names[i].c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
      if (next < 0) return os_err(errno);
      dir.reset(next);
    }
  }
  struct ::stat pst {
  }, fst{};
  if (auto r = folder_identity(dir.fd, pst, seen); !r) return std::unexpected(r.error());
  if (::fstatat(dir.fd, names.back().c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0) return os_err(errno);
  // The file itself is never a link either.
  if (S_ISLNK(fst.st_mode)) return os_err(ELOOP);
  return identity_of(pst, fst);
}

IoResult<void> clone_file(const std::string& source, const std::string& target) {
  auto s = c_path(source);
  if (!s) return std::unexpected(s.error());
  auto t = c_path(target);
  if (!t) return std::unexpected(t.error());
  auto r = platform::clonefile(*s, *t, platform::CLONE_NOFOLLOW | platform::CLONE_ACL);
  if (!r) return os_err(r.error());
  return {};
}

IoResult<void> restore_group(const std::string& path, gid_t gid) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::chown(*p, static_cast<uid_t>(-1), gid) == 0) return {};
  const int e = errno;
  if (e == EPERM) return std::unexpected(IoError::payload(GroupNotRestorable{}));
  return msg_err(
      kind_of_errno(e),
      ("could not restore the original file's group on the staged clone: " + os_error_text(e))
          .c_str());
}

IoResult<PathIdentity> pinned_identity(int folder_fd, const std::string& name,
                                       platform::FolderStatus* folder) {
  struct ::stat pst {
  }, fst{};
  if (auto r = folder_identity(folder_fd, pst, folder); !r) return std::unexpected(r.error());
  if (::fstatat(folder_fd, name.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0) return os_err(errno);
  return identity_of(pst, fst);
}

namespace {

struct Candidate {
  std::string folder;
  gid_t gid = 0;
};

// Every folder that may hold a clone of a file in `parent` (whose status is `pst`), in the order
// they are preferred; the parent itself last, where `own_ok`.
std::vector<Candidate> staging_candidates(const std::string& parent,
                                          const platform::FolderStatus& pst, bool own_ok,
                                          uid_t euid) {
  std::vector<Candidate> candidates;
  // The same volume is not enough: the swap cannot cross into another mount of it (where the
  // system tells mounts at all). A folder that can hold the clone is weighed by its group below.
  auto on_parents_mount = [&](const platform::FolderStatus& t) {
    return t.device == pst.device && (!t.mount || !pst.mount || *t.mount == *pst.mount);
  };
  auto add_if_on_parents_mount = [&](const std::string& folder) {
    auto t = platform::folder_status(folder.c_str(), true);
    if (!t || !on_parents_mount(*t)) return false;
    candidates.push_back({folder, t->gid});
    return true;
  };
  // A private folder of the user's in /tmp: made where it is missing, then a real folder (not a
  // link) of the user's with mode 0700, on the file's mount (a folder mounted over it is another
  // mount, whatever /tmp's is).
  auto add_if_private = [&](const std::string& folder) {
    // Looked at first and made only where missing: after the first file it is there.
    auto t = platform::folder_status(folder.c_str(), false);
    if (!t) {
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
      t = platform::folder_status(folder.c_str(), false);
    }
    if (!t || !S_ISDIR(t->mode) || t->uid != euid || (t->mode & 0777) != 0700 ||
        !on_parents_mount(*t))
      return false;
    candidates.push_back({folder, t->gid});
    return true;
  };
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr)
    add_if_on_parents_mount(tmpdir);
  // Root's own folder, where one is set, comes before any name in the shared /tmp.
  if (const std::string& root = root_staging_folder(); euid == 0 && !root.empty())
    add_if_on_parents_mount(root);
  if (auto tmp = platform::folder_status("/tmp", true); tmp && on_parents_mount(*tmp)) {
    const std::string mine = per_user_staging_dir(euid);
    // The per-user folder is unusable (a link, someone else's, too open, another mount): a
    // fresh one.
    if (!add_if_private(mine)) add_if_private(mine + "." + random_uuid());
  }
  if (own_ok) candidates.push_back({parent, pst.gid});
  return candidates;
}

// The folder for a clone of a file of group `gid` in `parent`, as it resolves with `pinned`
// (a pinned folder's path is its descriptor's, followed; another must not be a link itself).
// `known`, when given, is the folder's status as the root identity just read it through the
// folder's descriptor.
IoResult<std::string> staging_folder(const std::string& parent, uid_t euid, bool pinned, gid_t gid,
                                     const platform::FolderStatus* known) {
  int e = 0;
  auto seen = known != nullptr ? std::optional<platform::FolderStatus>(*known)
                               : platform::folder_status(parent.c_str(), pinned, &e);
  if (!seen) return os_err(e);
  // The folder the file is in, followed: a link named as the folder is followed to it, as
  // before, but never holds a clone as root.
  auto pst = S_ISDIR(seen->mode) ? seen : platform::folder_status(parent.c_str(), true, &e);
  if (!pst) return os_err(e);
  const bool own_ok =
      euid != 0 || (S_ISDIR(seen->mode) && seen->uid == 0 && (seen->mode & 0170022) == 0040000);
  const std::vector<Candidate> candidates = staging_candidates(parent, *pst, own_ok, euid);
  if (candidates.empty())
    return msg_err(IoErrorKind::PermissionDenied,
                   "no staging directory on this volume that only root can write to");
  // A folder of the file's own group first: the clone then has it without a change of group.
  for (const Candidate& c : candidates)
    if (c.gid == gid) return c.folder;
  return candidates.front().folder;
}

}  // namespace

IoResult<StagedClone> stage_clone(const std::string& path, int folder_fd, const FileSnapshot* seen,
                                  int source_fd, const platform::Stat* source_status,
                                  const SystemStat* source_system) {
  auto parent = parent_of(path);
  if (!parent) return msg_err(IoErrorKind::InvalidInput, "target has no parent directory");
  if (parent->empty()) *parent = ".";
  const bool pinned = folder_fd >= 0;
  const std::string name = path.substr(path.find_last_of('/') + 1);

  const uid_t euid = ::geteuid();
  std::optional<PathIdentity> identity;
  std::optional<platform::FolderStatus> folder_seen;  // the folder, as the identity read it
  if (euid == 0) {
    platform::FolderStatus seen;
    auto id = pinned ? pinned_identity(folder_fd, name, &seen) : open_beneath_root(path, &seen);
    if (!id) return std::unexpected(id.error());
    identity = *id;
    folder_seen = seen;
  }
  // Held open, the file is cloned through its descriptor: what is cloned is what was looked at.
  auto st = source_status != nullptr ? IoResult<platform::Stat>(*source_status)
            : source_fd >= 0         ? fstat_fd(source_fd)
                                     : lstat_path(path);
  if (!st) return std::unexpected(st.error());
  auto chosen =
      staging_folder(*parent, euid, pinned, st->st_gid, folder_seen ? &*folder_seen : nullptr);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string& folder = *chosen;

  StagedClone staged;
  staged.identity = identity;
  if (pinned) {
    staged.folder_fd = folder_fd;
    staged.file_name = name;
  }
  staged.staged_path = join_path(folder, std::string(kStagedPrefix) + random_uuid());
  staged.times = {st->st_atimespec, st->st_mtimespec};

  staged.snapshot = snapshot_from_stat(*st);
  if (seen != nullptr && staged.snapshot.same_status(*seen) &&
      staged.snapshot.ctime == seen->ctime) {
    // Every change of an attribute or the ACL moves the change time: the one already hashed
    // holds.
    staged.snapshot.fingerprint = seen->fingerprint;
  } else {
    auto fp = source_fd < 0              ? metadata_fingerprint(path)
              : source_system != nullptr ? metadata_fingerprint_fd(source_fd, *source_system)
                                         : metadata_fingerprint_fd(source_fd, st->st_mode);
    if (!fp) return std::unexpected(fp.error());
    staged.snapshot.fingerprint = *fp;
  }
  if (auto r =
          clone_checked(path, *st, staged, source_fd, source_fd >= 0 ? source_system : nullptr);
      !r)
    return std::unexpected(r.error());
  return staged;
}

IoResult<StagedClone> clone_again(const StagedClone& staged) {
  auto folder = parent_of(staged.staged_path);
  if (!folder) return msg_err(IoErrorKind::InvalidInput, "the staged clone has no folder");
  return restage_into(staged, folder->empty() ? std::string(".") : *folder);
}

IoResult<StagedClone> restage_beside(const StagedClone& staged, const std::string& path) {
  auto parent = parent_of(path);
  if (!parent) return msg_err(IoErrorKind::InvalidInput, "target has no parent directory");
  if (parent->empty()) *parent = ".";
  if (!own_folder_acceptable(*parent, staged.folder_fd >= 0))
    return msg_err(IoErrorKind::PermissionDenied,
                   "no staging directory on this volume that only root can write to");
  return restage_into(staged, *parent);
}

IoResult<void> remove_staged(const StagedClone& staged) { return unlink_path(staged.staged_path); }

namespace {

// The inode number a staging name ends in, written as a clone's name writes it (no leading
// zeros), if it ends in one.
std::optional<std::uint64_t> named_inode(std::string_view name) {
  if (!name.starts_with(kStagedPrefix)) return std::nullopt;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size() || dot < kStagedPrefix.size())
    return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

bool names_its_inode(std::string_view name, std::uint64_t inode) {
  const auto named = named_inode(name);
  return named && *named == inode;
}

IoResult<void> settle_clone(const StagedClone& staged) {
  Fd opened;
  int fd = staged.lock ? *staged.lock : -1;
  if (fd < 0) {
    opened.reset(::open(staged.staged_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.fd < 0) return os_err(errno);
    fd = opened.fd;
  }
  // Ahead of the swap on the disk: the flush of the folder after the swap makes both stand.
  if (auto r = platform::barrier_fsync(fd); !r) return os_err(r.error());
  return {};
}

std::size_t sweep_stale_staging(const std::string& folder, std::chrono::seconds min_age) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return 0;
  struct ::stat dst;
  if (::fstat(dir.fd, &dst) != 0) return 0;
  // Only root can have put anything into a folder that is root's and writable by nobody else
  // (the test that lets root stage in a file's own folder): a clone there takes the file's
  // owner, whoever that is.
  const bool root_only = ::geteuid() == 0 && dst.st_uid == 0 && (dst.st_mode & 0022) == 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(::dup(dir.fd));
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(kStagedPrefix)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::size_t removed = 0;
  for (const std::string& name : names)
    removed += remove_if_stale(dir.fd, name, now, min_age, root_only) ? 1 : 0;
  return removed;
}

namespace {

// Whether two open files read the same bytes to their ends (a compressed one its original
// bytes); false when either cannot be read.
bool same_bytes(platform::File& a, platform::File& b) {
  std::vector<std::uint8_t> x(1 << 16), y(1 << 16);
  for (;;) {
    auto na = a.read(x.data(), x.size());
    auto nb = b.read(y.data(), y.size());
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(x.data(), y.data(), *na) != 0) return false;
  }
}

// A staging name on a file that is not the clone it names holds the file a swap replaced, whose
// removal did not reach the disk (a power cut, a kill), or a user's file that a failed swap back
// left there. The first is only space when the clone stands in the same folder under a name of
// its own and holds all that `held` (the file open under `name`) holds: the same bytes, mode,
// owner and attributes. The second never does (it holds what was changed after the copy was
// made), and nothing that cannot be compared is taken.
bool redundant_replaced_file(int dir_fd, const std::string& name, int held_fd,
                             const struct ::stat& held) {
  const auto clone_inode = named_inode(name);
  if (!clone_inode || *clone_inode == held.st_ino) return false;
  std::string clone_name;
  {
    DIR* d = ::fdopendir(::dup(dir_fd));
    if (d == nullptr) return false;
    // The duplicate shares the folder's read position, which an earlier listing left at its end.
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_ino == *clone_inode && !std::string_view(e->d_name).starts_with(kStagedPrefix)) {
        clone_name = e->d_name;
        break;
      }
    }
    ::closedir(d);
  }
  if (clone_name.empty()) return false;
  constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  auto clone = platform::openat(dir_fd, clone_name.c_str(), kRead);
  auto replaced = platform::reopen(held_fd, O_RDONLY | O_CLOEXEC);
  if (!clone || !replaced || !clone->regular() || !replaced->regular()) return false;
  const auto& cst = clone->system_status_at_open();
  if (!cst || cst->st_ino != *clone_inode || cst->st_dev != held.st_dev) return false;
  // A late change of the mode, the owner or an attribute is the user's too.
  if ((cst->st_mode & 07777) != (held.st_mode & 07777) || cst->st_uid != held.st_uid ||
      cst->st_gid != held.st_gid)
    return false;
  auto attributes =
      [](int fd) -> std::optional<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> {
    auto listed = platform::flistxattr_values(fd, std::size_t{1} << 20, 0);
    if (!listed) return std::nullopt;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    for (auto& e : *listed) {
      if (!e.value) return std::nullopt;
      out.emplace_back(std::move(e.name), std::move(*e.value));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto clone_attributes = attributes(clone->native_handle());
  const auto replaced_attributes = attributes(held_fd);
  if (!clone_attributes || !replaced_attributes || *clone_attributes != *replaced_attributes)
    return false;
  return same_bytes(*clone, *replaced);
}

}  // namespace

bool remove_if_stale(int dir_fd, const std::string& name, const timespec& now,
                     std::chrono::seconds min_age, bool any_owner) {
  struct ::stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // A clone, or a file whose name names another inode (see redundant_replaced_file).
  if (!named_inode(name)) return false;
  if (st.st_uid != ::geteuid() && !any_owner) return false;
  if (now.tv_sec - st.st_ctim.tv_sec < min_age.count()) return false;
  Fd f(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return false;
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;  // a live operation holds it
  // Still the same file under that name, and still not touched lately.
  struct ::stat held, now_st;
  auto unchanged = [&] {
    return ::fstat(f.fd, &held) == 0 &&
           ::fstatat(dir_fd, name.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == now_st.st_ino && held.st_dev == now_st.st_dev &&
           now.tv_sec - now_st.st_ctim.tv_sec >= min_age.count();
  };
  if (!unchanged()) return false;
  if (!names_its_inode(name, held.st_ino)) {
    // A user's file that a failed swap back left here is never taken; a replaced file only
    // when it is proven to hold nothing the clone does not, and unchanged since it was read.
    const struct ::stat before = held;
    if (!redundant_replaced_file(dir_fd, name, f.fd, held) || !unchanged() ||
        held.st_size != before.st_size || held.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        held.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        held.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        held.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      return false;
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

std::vector<std::string> own_staging_folders() {
  std::vector<std::string> out;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
    out.emplace_back(tmpdir);
  const uid_t euid = ::geteuid();
  if (euid == 0 && !root_staging_folder().empty()) out.push_back(root_staging_folder());
  const std::string mine = per_user_staging_dir(euid);
  const std::string fresh_prefix = mine.substr(std::string("/tmp/").size()) + ".";
  auto private_to_me = [euid](const std::string& p) {
    auto st = sys_stat(p, false);
    return st && S_ISDIR(st->st_mode) && st->st_uid == euid && (st->st_mode & 0777) == 0700;
  };
  if (private_to_me(mine)) out.push_back(mine);
  if (DIR* d = ::opendir("/tmp")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(fresh_prefix) && private_to_me("/tmp/" + std::string(name)))
        out.push_back("/tmp/" + std::string(name));
    }
    ::closedir(d);
  }
  return out;
}

std::size_t sweep_own_staging(std::chrono::seconds min_age) {
  std::size_t removed = 0;
  for (const std::string& folder : own_staging_folders())
    removed += sweep_stale_staging(folder, min_age);
  return removed;
}

}  // namespace vortle::brimfold
