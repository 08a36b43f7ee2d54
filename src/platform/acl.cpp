#include "platform/acl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "platform/descriptor_name.h"
#include "platform/unique_fd.h"

namespace vortle::platform {

namespace {

struct AclGuard {
  acl_t acl = nullptr;
  ~AclGuard() {
    if (acl) acl_free(acl);
  }
};

// The text of one ACL, or nothing for one that holds only the mode's three entries.
Result<std::string> text_of(acl_t acl) {
  ssize_t len = 0;
  char* t = acl_to_text(acl, &len);
  if (t == nullptr) return last_error();
  std::string s(t, len > 0 ? static_cast<std::size_t>(len) : 0);
  acl_free(t);
  return s;
}

// The text of the ACL of the object open at `fd` (`st` its status), read through the descriptor's
// /proc name so that even an O_PATH descriptor serves; ENOENT when it only mirrors the mode.
Result<std::string> acl_text_of(int fd, const struct ::stat& st) {
  const DescriptorName name(fd);
  const char* proc = name.c_str();
  std::string text;
  bool any = false;
  {
    AclGuard a{acl_get_file(proc, ACL_TYPE_ACCESS)};
    if (a.acl == nullptr) return last_error();
    if (acl_equiv_mode(a.acl, nullptr) != 0) {
      auto t = text_of(a.acl);
      if (!t) return fail(t.error());
      text = std::move(*t);
      any = true;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    AclGuard d{acl_get_file(proc, ACL_TYPE_DEFAULT)};
    if (d.acl != nullptr && acl_entries(d.acl) > 0) {
      if (!any) {
        // The access entries come first even when they only mirror the mode.
        AclGuard a{acl_get_file(proc, ACL_TYPE_ACCESS)};
        if (a.acl) {
          if (auto t = text_of(a.acl)) text = *t;
        }
      }
      auto t = text_of(d.acl);
      if (!t) return fail(t.error());
      std::size_t start = 0;
      while (start < t->size()) {
        std::size_t end = t->find('\n', start);
        if (end == std::string::npos) end = t->size();
        if (end > start) text += "default:" + t->substr(start, end - start) + "\n";
        start = end + 1;
      }
      any = true;
    }
  }
  if (!any) return fail(ENOENT);
  return text;
}

}  // namespace

Result<Acl> acl_get_link_np(const char* path, int type) {
  if (type != ACL_TYPE_EXTENDED) return fail(EINVAL);
  struct ::stat st {};
  if (::lstat(path, &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return fail(ENOENT);  // Linux links carry no ACL
  if (!S_ISDIR(st.st_mode)) {
    // Most files have no ACL at all, which one look at the access ACL's attribute tells (a link
    // put in the file's place since is not followed: it has none either); the pinned read below
    // costs five calls more, which every fingerprint of every file would pay.
    if (::lgetxattr(path, "system.posix_acl_access", nullptr, 0) < 0) {
      const int e = errno;
      if (e == ENODATA) return fail(ENOENT);
      if (e == ENOTSUP) return fail(ENOTSUP);
    }
  }
  // An O_PATH descriptor pins the very object without following a link that replaced it since;
  // libacl then reads it through its /proc name.
  UniqueFd fd{::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
  if (fd.fd < 0) return last_error();
  struct ::stat fst {};
  if (::fstat(fd.fd, &fst) != 0 || S_ISLNK(fst.st_mode)) return fail(ENOENT);
  auto text = acl_text_of(fd.fd, fst);
  if (!text) return fail(text.error());
  Acl out;
  out.text_ = std::move(*text);
  return out;
}

Result<Acl> acl_get_fd_np(int fd, int type) {
  if (type != ACL_TYPE_EXTENDED) return fail(EINVAL);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return acl_get_fd_np(fd, type, st.st_mode);
}

Result<Acl> acl_get_fd_np(int fd, int type, mode_t mode) {
  if (type != ACL_TYPE_EXTENDED) return fail(EINVAL);
  struct ::stat st {};
  st.st_mode = mode;                             // all that is read of it below
  if (S_ISLNK(st.st_mode)) return fail(ENOENT);  // Linux links carry no ACL
  if (!S_ISDIR(st.st_mode)) {
    // The same quick look as for a path; an O_PATH descriptor cannot answer it (EBADF) and takes
    // the full read.
    if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0) {
      const int e = errno;
      if (e == ENODATA) return fail(ENOENT);
      if (e == ENOTSUP) return fail(ENOTSUP);
    }
  }
  auto text = acl_text_of(fd, st);
  if (!text) return fail(text.error());
  Acl out;
  out.text_ = std::move(*text);
  return out;
}

Status acl_set_link_np(const char* path, int type, const std::string& text) {
  if (type != ACL_TYPE_EXTENDED) return fail(EINVAL);
  std::string access, defaults;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line.rfind("default:", 0) == 0) {
      defaults += line.substr(8) + "\n";
    } else {
      access += line + "\n";
    }
  }
  // Pinned as the read is, so a link put in its place since is not followed.
  const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    ::close(fd);
    return fail(ELOOP);
  }
  const DescriptorName name(fd);
  const char* proc = name.c_str();
  int err = 0;
  if (!access.empty()) {
    AclGuard a{acl_from_text(access.c_str())};
    if (a.acl == nullptr) {
      err = EINVAL;
    } else if (acl_set_file(proc, ACL_TYPE_ACCESS, a.acl) != 0) {
      err = errno;
    }
  }
  if (err == 0 && !defaults.empty()) {
    AclGuard d{acl_from_text(defaults.c_str())};
    if (d.acl == nullptr || !S_ISDIR(st.st_mode)) {
      err = EINVAL;
    } else if (acl_set_file(proc, ACL_TYPE_DEFAULT, d.acl) != 0) {
      err = errno;
    }
  }
  ::close(fd);
  if (err != 0) return fail(err);
  return {};
}

}  // namespace vortle::platform
