#include "main/daemon/staging_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "brimfold/src/staging.h"
#include "main/daemon/caller_identity.h"

namespace vortle::daemon {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string folder_of(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
    full = std::string(cwd.data()) + "/" + path;
  }
  const auto slash = full.find_last_of('/');
  return slash == 0 ? "/" : full.substr(0, slash);
}

// Runs `body` on a thread of its own with `uid`'s rights; nothing when they cannot be taken.
std::size_t as_user(uid_t uid, const std::function<std::size_t()>& body) {
  std::size_t result = 0;
  std::thread t([&] {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return;
    auto guard = assume_caller_identity(uid, pw.pw_gid);
    if (!guard) return;
    result = body();
    (void)restore_caller_identity(*guard);
  });
  t.join();
  return result;
}

}  // namespace

std::string default_staging_record() {
  return brimfold::per_user_staging_dir(::geteuid()) + "/daemon-staged-beside";
}

void StagingRecord::note(uid_t uid, const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  const std::string folder = folder_of(path);
  if (folder.empty()) return;
  struct ::stat fst, tst;
  if (::stat(folder.c_str(), &fst) != 0) return;
  if (::stat("/tmp", &tst) == 0 && tst.st_dev == fst.st_dev) return;
  std::lock_guard lock(mutex_);
  if (!noted_.emplace(uid, folder).second) return;
  if (file_ == default_staging_record())
    (void)brimfold::ensure_private_dir(brimfold::per_user_staging_dir(::geteuid()), ::geteuid());
  Fd f{::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return;
  // NUL-separated: a folder's name may hold any other byte.
  const std::string entry = std::to_string(uid) + '\0' + folder + '\0';
  (void)!::write(f.fd, entry.data(), entry.size());
}

std::size_t StagingRecord::sweep(std::chrono::seconds min_age) {
  std::string text;
  {
    Fd f{::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return 0;
    struct ::stat st;
    // Trusted only as root's own, private record.
    if (::fstat(f.fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return 0;
    char buf[8192];
    for (ssize_t n; (n = ::read(f.fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  }
  std::set<std::pair<uid_t, std::string>> entries;
  for (std::size_t at = 0; at < text.size();) {
    const auto a = text.find('\0', at);
    if (a == std::string::npos) break;
    const auto b = text.find('\0', a + 1);
    if (b == std::string::npos) break;
    const std::string uid_text = text.substr(at, a - at);
    if (!uid_text.empty() && uid_text.find_first_not_of("0123456789") == std::string::npos)
      entries.emplace(static_cast<uid_t>(std::stoul(uid_text)), text.substr(a + 1, b - a - 1));
    at = b + 1;
  }
  std::size_t removed = 0;
  for (const auto& [uid, folder] : entries) {
    if (uid == ::geteuid()) {
      removed += sweep_root_only_folder(folder, min_age);
      removed += brimfold::sweep_stale_staging(folder, min_age);
    } else {
      removed += as_user(uid, [&] { return brimfold::sweep_stale_staging(folder, min_age); });
    }
  }
  Fd t{::open(file_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
  return removed;
}

std::size_t sweep_callers_staging(std::chrono::seconds min_age) {
  if (::geteuid() != 0) return 0;
  std::vector<std::pair<uid_t, std::string>> folders;
  if (DIR* d = ::opendir("/tmp")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const auto dot = name.find(".brimfold");
      if (dot == std::string::npos || dot == 0 || name.find_first_not_of("0123456789") != dot)
        continue;
      if (name.size() != dot + 9 && name[dot + 9] != '.') continue;
      const uid_t uid = static_cast<uid_t>(std::stoul(name.substr(0, dot)));
      struct ::stat st;
      const std::string path = "/tmp/" + name;
      if (uid == 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
          (st.st_mode & 0777) != 0700)
        continue;
      folders.emplace_back(uid, path);
    }
    ::closedir(d);
  }
  std::size_t removed = 0;
  for (const auto& [uid, path] : folders)
    removed += as_user(uid, [&] { return brimfold::sweep_stale_staging(path, min_age); });
  return removed;
}

std::size_t sweep_root_only_folder(const std::string& folder, std::chrono::seconds min_age) {
  if (::geteuid() != 0) return 0;
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return 0;
  struct ::stat dst;
  if (::fstat(dir.fd, &dst) != 0 || dst.st_uid != 0 || (dst.st_mode & 0022) != 0) return 0;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.fd))) {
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
    removed += brimfold::remove_if_stale(dir.fd, name, now, min_age, /*any_owner=*/true) ? 1 : 0;
  return removed;
}

}  // namespace vortle::daemon
