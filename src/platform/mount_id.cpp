#include "platform/mount_id.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vortle::platform {

std::optional<std::uint64_t> mount_id(const char* path) {
  struct ::statx stx {};
  if (::statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return stx.stx_mnt_id;
}

bool same_mount(const char* a, const char* b) {
  const auto ma = mount_id(a), mb = mount_id(b);
  return !ma || !mb || *ma == *mb;
}

}  // namespace vortle::platform
