#include "brimfold/src/snapshot.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "brimfold/src/fsops.h"
#include "brimfold/src/siphash.h"
#include "platform/acl.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

constexpr int kShowAll = platform::XATTR_NOFOLLOW | platform::XATTR_SHOWCOMPRESSION;
// Values up to this size are hashed; larger ones (a resource fork can be gigabytes) by size.
constexpr std::size_t kHashedValueMax = 65536;
constexpr std::size_t kFirstNameBuffer = 1024;

}  // namespace

FileSnapshot snapshot_from_stat(const platform::Stat& st) {
  FileSnapshot s;
  s.ctime = {st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
  s.mtime = {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mode = st.st_mode;
  s.flags = st.st_flags;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  return s;
}

namespace {

// The hash behind both forms: `list` and `get` are listxattr and getxattr of the path or the
// descriptor (compression attributes shown), `acl` its ACL.
template <class List, class Get, class GetAcl>
IoResult<std::uint64_t> fingerprint_of(const List& list_names, const Get& get,
                                       const GetAcl& get_acl) {
  SipHasher13 h(0, 0);

  // The names straight into a buffer that holds those of nearly every file; only a longer list
  // is sized first.
  std::vector<char> names(kFirstNameBuffer, '\0');
  std::size_t got = 0;
  if (auto r = list_names(names.data(), names.size()); r) {
    got = std::min(*r, names.size());
  } else if (r.error() != ERANGE) {
    return os_err(r.error());
  } else {
    auto need = list_names(nullptr, 0);
    if (!need) return os_err(need.error());
    names.assign(*need, '\0');
    if (!names.empty()) {
      auto again = list_names(names.data(), names.size());
      if (!again) return os_err(again.error());
      got = std::min(*again, names.size());
    }
  }
  std::vector<std::string> list;
  for (std::size_t i = 0; i < got;) {
    std::size_t j = i;
    while (j < got && names[j] != '\0') ++j;
    if (j > i) list.emplace_back(names.data() + i, j - i);
    i = j + 1;
  }
  std::sort(list.begin(), list.end());  // bytewise: std::string compares as unsigned chars

  // Each value is asked for at once into a buffer one byte larger than any value hashed: one call
  // answers a value that fits (a resource fork is read up to the buffer's size, any other value
  // that does not fit fails with ERANGE); only a larger one is asked for its size alone.
  std::unique_ptr<std::uint8_t[]> buf;
  for (const std::string& name : list) {
    h.write_u64(name.size());
    h.write(name.data(), name.size());
    if (!buf) buf.reset(new std::uint8_t[kHashedValueMax + 1]);
    for (int attempt = 0;; ++attempt) {
      auto n = get(name.c_str(), buf.get(), kHashedValueMax + 1);
      if (n && *n <= kHashedValueMax) {
        if (!is_valid_utf8(name))
          return std::unexpected(IoError::message(IoErrorKind::Other, "non-UTF-8 xattr name"));
        h.write_u64(*n);
        h.write_u64(*n);
        h.write(buf.get(), *n);
        break;
      }
      if (!n && n.error() != ERANGE) return os_err(n.error());
      auto size = get(name.c_str(), nullptr, 0);
      if (!size) return os_err(size.error());
      if (*size > kHashedValueMax) {
        h.write_u64(*size);
        break;
      }
      // It shrank meanwhile: asked again.
      if (attempt == 3) return os_err(ERANGE);
    }
  }

  auto acl = get_acl();
  if (!acl) {
    const int e = acl.error();
    if (e != ENOENT && e != EINVAL && e != ENOTSUP) return os_err(e);
    h.write_u64(0);
  } else {
    const std::string& text = acl->to_text();
    h.write_u64(1);
    h.write_u64(text.size());
    h.write(text.data(), text.size());
  }
  return h.finish();
}

}  // namespace

IoResult<std::uint64_t> metadata_fingerprint(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  return fingerprint_of(
      [&](char* buf, std::size_t n) { return platform::listxattr(*p, buf, n, kShowAll); },
      [&](const char* name, void* v, std::size_t n) {
        return platform::getxattr(*p, name, v, n, 0, kShowAll);
      },
      [&] { return platform::acl_get_link_np(*p, platform::ACL_TYPE_EXTENDED); });
}

namespace {

IoResult<std::uint64_t> fingerprint_fd(int fd, std::optional<mode_t> mode, platform::Stat* status,
                                       platform::KnownOfFile known = {}) {
  // Names and values read together: the emulation's state once, not once per value.
  auto entries = platform::flistxattr_values(fd, kHashedValueMax, platform::XATTR_SHOWCOMPRESSION,
                                             status, known);
  if (!entries) return os_err(entries.error());
  if (status != nullptr) mode = status->st_mode;
  if (known.system != nullptr) mode = known.system->st_mode;
  std::string listed;
  for (const platform::XattrEntry& e : *entries) {
    listed += e.name;
    listed.push_back('\0');
  }
  auto list = [&](char* buf, std::size_t n) -> platform::Result<std::size_t> {
    if (buf == nullptr || n == 0) return listed.size();
    if (n < listed.size()) return platform::fail(ERANGE);
    std::memcpy(buf, listed.data(), listed.size());
    return listed.size();
  };
  auto get = [&](const char* name, void* v, std::size_t n) -> platform::Result<std::size_t> {
    for (const platform::XattrEntry& e : *entries) {
      if (e.name != name) continue;
      if (v == nullptr || n == 0) return e.length;
      if (!e.value || e.value->size() > n) return platform::fail(ERANGE);
      if (!e.value->empty()) std::memcpy(v, e.value->data(), e.value->size());
      return e.value->size();
    }
    return platform::fail(ENOATTR);
  };
  return fingerprint_of(list, get, [&] {
    return mode ? platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED, *mode)
                : platform::acl_get_fd_np(fd, platform::ACL_TYPE_EXTENDED);
  });
}

}  // namespace

IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, std::optional<mode_t> mode) {
  return fingerprint_fd(fd, mode, nullptr);
}

IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, platform::Stat& status) {
  return fingerprint_fd(fd, std::nullopt, &status);
}

IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, const SystemStat& system) {
  return fingerprint_fd(fd, std::nullopt, nullptr, {&system, nullptr});
}

IoResult<std::uint64_t> metadata_fingerprint_of(const platform::File& file) {
  const auto& system = file.system_status_at_open();
  const auto& names = file.names_at_open();
  return fingerprint_fd(file.native_handle(), std::nullopt, nullptr,
                        {system ? &*system : nullptr, names ? &*names : nullptr});
}

IoResult<bool> is_unchanged(const FileSnapshot& snapshot, const std::string& path,
                            platform::Stat* seen) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  platform::Stat last = *st;  // the newest look, handed back with a "same"
  auto same = [&] {
    if (seen != nullptr) *seen = last;
    return true;
  };
  FileSnapshot now = snapshot_from_stat(last);
  if (!now.same_status(snapshot)) return false;
  if (now.ctime == snapshot.ctime) return same();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The metadata moved without touching the status fields: hash it, and trust the hash only
    // if nothing moved while it was computed.
    const Timespec64 before = now.ctime;
    auto fp = metadata_fingerprint(path);
    if (!fp) return std::unexpected(fp.error());
    auto again = lstat_path(path);
    if (!again) return std::unexpected(again.error());
    last = *again;
    now = snapshot_from_stat(last);
    if (now.ctime == before && now.same_status(snapshot))
      return *fp == snapshot.fingerprint && same();
    if (attempt == 2) return false;
    auto fresh = lstat_path(path);
    if (!fresh) return std::unexpected(fresh.error());
    last = *fresh;
    now = snapshot_from_stat(last);
    if (!now.same_status(snapshot)) return false;
    if (now.ctime == snapshot.ctime) return same();
  }
  return false;
}

}  // namespace vortle::brimfold
