// The access control list of a file as text: `acl_get_link_np(path, ACL_TYPE_EXTENDED)` and
// `acl_to_text`.
//
// Real equivalent: POSIX ACLs through libacl, never following a final symbolic link (a link has
// no ACL here). An ACL that only mirrors the mode bits counts as no ACL, answered as the system
// does: ENOENT. For a directory the default ACL's entries follow the access ACL's, each prefixed
// "default:". A file system without ACLs answers ENOTSUP (or no ACL).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/result.h"

namespace vortle::platform {

inline constexpr int ACL_TYPE_EXTENDED = 0x00000100;

class Acl {
 public:
  // The ACL's text (acl_to_text).
  const std::string& to_text() const { return text_; }

 private:
  friend Result<Acl> acl_get_link_np(const char* path, int type);
  friend Result<Acl> acl_get_fd_np(int fd, int type, mode_t mode);
  std::string text_;
};

// ENOENT: the file has no ACL beyond its mode bits. EINVAL: a type other than ACL_TYPE_EXTENDED.
Result<Acl> acl_get_link_np(const char* path, int type);
// The same for the file open at `fd` (any Linux descriptor of it, O_PATH included; one of a link
// answers ENOENT).
Result<Acl> acl_get_fd_np(int fd, int type);
// The same for a descriptor whose file type the caller has just read through it (`mode`, as
// st_mode gives it): the type is not asked again.
Result<Acl> acl_get_fd_np(int fd, int type, mode_t mode);

// Sets the ACL whose text `acl_get_link_np` answered (`acl_from_text` and `acl_set_link_np`),
// never through a final symbolic link (ELOOP). "default:" entries go to a directory's default ACL.
// EINVAL: text that is no ACL, or a type other than ACL_TYPE_EXTENDED.
Status acl_set_link_np(const char* path, int type, const std::string& text);

}  // namespace vortle::platform
