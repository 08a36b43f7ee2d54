#include "main/daemon/staging_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "brimfold/src/staging.h"
#include "main/daemon/caller_identity.h"
#include "platform/flush.h"
#include "platform/mount_id.h"
#include "platform/procinfo.h"
#include "platform/unique_fd.h"

namespace vortle::daemon {
namespace {

using Fd = platform::UniqueFd;

// The folder at the absolute `path`, with no link anywhere on the way.
int open_folder_without_links(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return -1;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool same_inode(int fd, std::uint64_t device, std::uint64_t inode) {
  struct ::stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// The staging files of the folder open at `folder_fd` that are stale and (unless `any_owner`)
// the effective user's; with the calling thread's rights.
std::size_t sweep_folder(int folder_fd, bool any_owner, std::chrono::seconds min_age) {
  std::vector<std::string> names;
  {
    const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(brimfold::kStagedPrefix)) names.emplace_back(name);
    }
    ::closedir(d);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  for (const std::string& name : names)
    removed += brimfold::remove_if_stale(folder_fd, name, now, min_age, any_owner) ? 1 : 0;
  return removed;
}

bool root_only(int folder_fd) {
  struct ::stat st;
  return ::fstat(folder_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 0022) == 0;
}

// Runs `body` on a thread of its own with `uid`'s rights; nothing when they cannot be taken or
// no thread can be had.
std::size_t as_user(uid_t uid, const std::function<std::size_t()>& body) {
  std::size_t result = 0;
  auto run = [&] {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return;
    auto guard = assume_caller_identity(uid, pw.pw_gid);
    if (!guard) return;
    result = body();
    (void)restore_caller_identity(*guard);
  };
  try {
    std::thread t(run);
    t.join();
  } catch (const std::system_error&) {
    return 0;
  }
  return result;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Entry {
  uid_t uid;
  std::uint64_t device;
  std::uint64_t inode;
  std::string path;
  friend bool operator<(const Entry& a, const Entry& b) {
    return std::tie(a.uid, a.device, a.inode, a.path) < std::tie(b.uid, b.device, b.inode, b.path);
  }
};

// "<uid> <device> <inode>"
std::optional<Entry> parse_head(std::string_view head) {
  const auto a = head.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = head.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto uid = parse_number<uid_t>(head.substr(0, a));
  auto device = parse_number<std::uint64_t>(head.substr(a + 1, b - a - 1));
  auto inode = parse_number<std::uint64_t>(head.substr(b + 1));
  if (!uid || !device || !inode) return std::nullopt;
  return Entry{*uid, *device, *inode, {}};
}

constexpr int kRecordOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// NUL-separated: a folder's name may hold any other byte.
std::string entry_text(uid_t uid, std::uint64_t device, std::uint64_t inode,
                       const std::string& path) {
  return std::to_string(uid) + ' ' + std::to_string(device) + ' ' + std::to_string(inode) + '\0' +
         path + '\0';
}

std::mutex& sweep_hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sweep_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&)> current_sweep_hook() {
  std::lock_guard lock(sweep_hook_mutex());
  return sweep_hook();
}

// The record opened in the state folder: a regular file of the daemon's own, or nothing.
int open_record(int dir_fd, int flags) {
  const int fd = ::openat(dir_fd, StagingRecord::kFileName, flags | kRecordOpen, 0600);
  if (fd < 0) return -1;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The record becomes `text` whole or stays as it was: written beside it, then renamed over it,
// so a failed write or a stop half way loses no entry.
void replace_record(int dir_fd, const std::string& text) {
  const std::string temp = std::string(StagingRecord::kFileName) + ".new";
  (void)::unlinkat(dir_fd, temp.c_str(), 0);  // left by a stop half way
  Fd t{::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kRecordOpen, 0600)};
  if (t.fd < 0) return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(t.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)::unlinkat(dir_fd, temp.c_str(), 0);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!platform::full_fsync(t.fd) ||
      ::renameat(dir_fd, temp.c_str(), dir_fd, StagingRecord::kFileName) != 0) {
    (void)::unlinkat(dir_fd, temp.c_str(), 0);
    return;
  }
  // Flushed through a readable descriptor of the folder (`dir_fd` may be a path-only one); the
  // record stands in it either way.
  if (Fd folder{::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; folder.fd >= 0)
    (void)platform::full_fsync(folder.fd);
}

}  // namespace

StagingRecord::StagingRecord(std::shared_ptr<const StateDir> dir)
    : dir_(std::move(dir)), tmp_mount_(platform::mount_id("/tmp")) {}

void set_record_sweep_hook_for_testing(std::function<void(const std::string& folder)> hook) {
  std::lock_guard lock(sweep_hook_mutex());
  sweep_hook() = std::move(hook);
}

bool StagingRecord::admit(const Key& key, uid_t caller) {
  if (noted_.size() >= kMaxNoted || noted_.contains(key)) return false;
  std::size_t& share = per_caller_[caller];
  if (share >= kMaxPerCaller) return false;
  noted_.insert(key);
  ++share;
  return true;
}

void StagingRecord::note(uid_t uid, int folder_fd, uid_t caller) {
  if (!dir_ || folder_fd < 0) return;
  struct ::stat st;
  if (::fstat(folder_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Only a folder on /tmp's own mount stages in /tmp; every other one may stage beside its files.
  struct ::statx fx {};
  if (::statx(folder_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &fx) == 0 &&
      (fx.stx_mask & STATX_MNT_ID) != 0) {
    if (tmp_mount_ && *tmp_mount_ == fx.stx_mnt_id) return;
  }
  // The folder's own path as the system knows it: absolute, without links.
  std::vector<char> target(4097);
  const std::string link = platform::descriptor_path(folder_fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') return;
  const std::string path(target.data(), static_cast<std::size_t>(n));
  const std::string entry = entry_text(uid, st.st_dev, st.st_ino, path);

  std::lock_guard lock(mutex_);
  const Key key{uid, st.st_dev, st.st_ino};
  if (!admit(key, caller)) return;
  Fd f{open_record(dir_->fd(), O_WRONLY | O_APPEND | O_CREAT)};
  if (f.fd < 0 || ::write(f.fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    noted_.erase(key);
    --per_caller_[caller];
    return;
  }
  if (noted_while_sweeping_) {
    noted_while_sweeping_->text += entry;
    noted_while_sweeping_->keys.insert(key);
  }
}

std::size_t StagingRecord::sweep(std::chrono::seconds min_age,
                                 const std::function<bool()>& stopped) {
  if (!dir_) return 0;
  // The record as it is now; what is noted from here on is collected beside it. Notes only ever
  // append to the record, each whole under the lock, so its first `size` bytes stay as they are
  // and can be read without holding the notes back.
  Fd f;
  off_t size = 0;
  {
    std::lock_guard lock(mutex_);
    if (noted_while_sweeping_) return 0;
    f.reset(open_record(dir_->fd(), O_RDONLY));
    struct ::stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return 0;
    size = st.st_size;
    noted_while_sweeping_.emplace();
  }
  std::string text;
  {
    text.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          ::pread(f.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A record that could not be read whole is kept for the next start, not cut short.
    if (done < text.size()) {
      std::lock_guard lock(mutex_);
      noted_while_sweeping_.reset();
      return 0;
    }
  }
  f.reset();
  std::set<Entry> entries;
  for (std::size_t at = 0; at < text.size();) {
    const auto a = text.find('\0', at);
    if (a == std::string::npos) break;
    const auto b = text.find('\0', a + 1);
    if (b == std::string::npos) break;
    if (auto entry = parse_head(std::string_view(text).substr(at, a - at))) {
      entry->path = text.substr(a + 1, b - a - 1);
      entries.insert(std::move(*entry));
    }
    at = b + 1;
  }
  text = std::string();

  const auto hook = current_sweep_hook();
  std::size_t removed = 0;
  // Folders that are still there stay recorded: a leftover too young for this sweep, or one in a
  // folder this sweep could not reach, is the next start's to remove. So do the folders a stop
  // left unswept.
  std::vector<const Entry*> still_there;
  bool stopping = false;
  for (const Entry& e : entries) {
    stopping = stopping || (stopped && stopped());
    bool gone = false;
    if (!stopping) {
      if (hook) hook(e.path);
      auto sweep_noted = [&] {
        Fd folder{open_folder_without_links(e.path)};
        // A path that no longer leads to a folder, now leads through a link or is too long to
        // walk can never be swept again: the entry goes like a folder that is gone.
        if (folder.fd < 0 &&
            (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG))
          gone = true;
        if (folder.fd < 0 || !same_inode(folder.fd, e.device, e.inode)) {
          if (folder.fd >= 0) gone = true;
          return std::size_t{0};
        }
        return sweep_folder(folder.fd, ::geteuid() == 0 && root_only(folder.fd), min_age);
      };
      removed += e.uid == ::geteuid() ? sweep_noted() : as_user(e.uid, sweep_noted);
    }
    if (!gone) still_there.push_back(&e);
  }

  std::lock_guard lock(mutex_);
  std::string kept;
  for (const Entry* e : still_there) {
    const Key key{e->uid, e->device, e->inode};
    // One noted while the sweep ran is among the notes made meanwhile. One this record noted
    // before, or an earlier sweep kept, is counted already; one kept from an earlier start counts
    // in the share of the user whose rights it was noted with.
    if (noted_while_sweeping_->keys.contains(key)) continue;
    if (noted_.contains(key) || admit(key, e->uid))
      kept += entry_text(e->uid, e->device, e->inode, e->path);
  }
  kept += noted_while_sweeping_->text;
  noted_while_sweeping_.reset();
  replace_record(dir_->fd(), kept);
  return removed;
}

std::optional<uid_t> staging_folder_uid(std::string_view name) {
  constexpr std::string_view kSuffix = ".brimfold";
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(dot);
  if (!rest.starts_with(kSuffix)) return std::nullopt;
  if (rest.size() != kSuffix.size() && rest[kSuffix.size()] != '.') return std::nullopt;
  const std::string_view digits = name.substr(0, dot);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_number<uid_t>(digits);
}

std::size_t sweep_callers_staging(std::chrono::seconds min_age) {
  if (::geteuid() != 0) return 0;
  Fd tmp{::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (tmp.fd < 0) return 0;
  struct Folder {
    uid_t uid;
    std::string name;
    std::uint64_t device, inode;
  };
  std::vector<Folder> folders;
  {
    DIR* d = ::fdopendir(::dup(tmp.fd));
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.ends_with(".brimfold") && name.find(".brimfold.") == std::string_view::npos)
        continue;
      // Looked at before its name counts: a private folder of a user other than root.
      struct ::stat st;
      if (::fstatat(tmp.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid == 0 || (st.st_mode & 0777) != 0700)
        continue;
      const auto uid = staging_folder_uid(name);
      if (!uid || *uid != st.st_uid) continue;
      folders.push_back({*uid, std::string(name), st.st_dev, st.st_ino});
    }
    ::closedir(d);
  }
  std::size_t removed = 0;
  for (const Folder& f : folders) {
    removed += as_user(f.uid, [&] {
      Fd folder{::openat(tmp.fd, f.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (folder.fd < 0 || !same_inode(folder.fd, f.device, f.inode)) return std::size_t{0};
      return sweep_folder(folder.fd, false, min_age);
    });
  }
  return removed;
}

std::size_t sweep_root_only_folder(const std::string& folder, std::chrono::seconds min_age) {
  if (::geteuid() != 0) return 0;
  Fd dir{open_folder_without_links(folder)};
  if (dir.fd < 0 || !root_only(dir.fd)) return 0;
  return sweep_folder(dir.fd, true, min_age);
}

}  // namespace vortle::daemon
