#include "images/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/xattr.h"

namespace vortle::images {

namespace {

bool valid_time(const timespec& t) { return t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000; }

std::unexpected<OsError> os_fail(int err) { return std::unexpected(qos::os_error(err)); }

// The system's F_FULLFSYNC: flush to stable storage. Linux's fsync is the full flush.
int full_fsync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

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
      break;
    case ImageOutcome::Kind::Failure:
      j["outcome"] = "failure";
      j["message"] = utf8_lossy(o.message);
      break;
  }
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
    o.kept_ = true;
  }
  return *this;
}

void TempFile::remove_now() {
  if (!kept_ && !path_.empty()) (void)::unlink(path_.c_str());
  kept_ = true;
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

std::expected<std::optional<TempFile>, OsError> reserve_destination(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<TempFile>();
    return os_fail(errno);
  }
  ::close(fd);
  return std::optional<TempFile>(TempFile(path));
}

namespace {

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
        name == platform::XATTR_RESOURCEFORK_NAME) {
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

std::expected<FinalizeResult, OsError> finalize_replacement(
    const std::string& original, const platform::Stat& status, const FileSnapshot& snapshot,
    TempFile temp, const std::string& destination, std::optional<TempFile> reservation) {
  const char* tpath = temp.path().c_str();
  // 1. The new content on stable storage before anything points at it.
  {
    const int fd = ::open(tpath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    const int err = full_fsync(fd);
    ::close(fd);
    if (err != 0) return os_fail(err);
  }
  // 2. Group.
  struct ::stat tst {};
  if (::stat(tpath, &tst) != 0) return os_fail(errno);
  if (tst.st_gid != status.st_gid) {
    if (::chown(tpath, static_cast<uid_t>(-1), status.st_gid) != 0) {
      return FinalizeResult{true, 0, ImageSkipReason::GroupNotSet};
    }
  }
  // 3. Extended attributes.
  if (auto copied = copy_attributes(original, temp.path()); !copied) {
    return std::unexpected(copied.error());
  }
  // 4. Times. Linux keeps no settable creation time, so only access and modification are given.
  if (!valid_time(status.st_atimespec) || !valid_time(status.st_mtimespec)) {
    return std::unexpected(OsError{EINVAL, "invalid timestamp"});
  }
  {
    const int fd = ::open(tpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    const timespec times[2] = {status.st_atimespec, status.st_mtimespec};
    const int rc = ::futimens(fd, times);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return os_fail(err);
  }
  // 5. Mode.
  if (::chmod(tpath, status.st_mode & 07777) != 0) return os_fail(errno);
  // 6. The new size.
  if (::stat(tpath, &tst) != 0) return os_fail(errno);
  const auto new_size = static_cast<std::uint64_t>(tst.st_size);
  // 7. Only an unchanged original is replaced.
  auto now = platform::lstat(original.c_str());
  if (!now || !snapshots_equal(snapshot_file(*now), snapshot)) {
    return FinalizeResult{true, 0, ImageSkipReason::OriginalChanged};
  }
  // 8. Into place.
  if (::rename(tpath, destination.c_str()) != 0) return os_fail(errno);
  temp.keep();
  // 9. Under a new name the original goes; if it cannot, the new file goes instead, so that
  // never both remain.
  if (reservation) {
    reservation->keep();
    if (::unlink(original.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(destination.c_str());
      return os_fail(err);
    }
  }
  // 10. The folder's entry on stable storage too; failures here change nothing.
  {
    const auto parent = parent_folder(destination);
    const int fd = ::open(parent ? parent->c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)full_fsync(fd);
      ::close(fd);
    }
  }
  return FinalizeResult{false, new_size, ImageSkipReason::OriginalChanged};
}

}  // namespace vortle::images
