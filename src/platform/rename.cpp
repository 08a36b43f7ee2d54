#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>

namespace vortle::platform {

Status renamex_np(const char* from, const char* to, std::uint32_t flags) {
  if ((flags & RENAME_SWAP) && (flags & RENAME_EXCL)) return fail(EINVAL);
  if (flags & ~(RENAME_SWAP | RENAME_EXCL)) return fail(EINVAL);
  unsigned int lf = 0;
  if (flags & RENAME_SWAP) lf |= RENAME_EXCHANGE;
  if (flags & RENAME_EXCL) lf |= RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, lf) != 0) {
    // A file system or kernel that cannot swap answers as the system does.
    if ((flags & (RENAME_SWAP | RENAME_EXCL)) && (errno == ENOSYS || errno == ENOTSUP)) {
      return fail(EINVAL);
    }
    return last_error();
  }
  return {};
}

}  // namespace vortle::platform
