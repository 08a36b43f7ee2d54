#include "platform/stat.h"

#include <sys/stat.h>

#include <string>

#include "platform/file.h"
#include "platform/inode_state.h"

namespace vortle::platform {

namespace {

Result<Stat> stat_impl(const char* path, bool follow) {
  if (is_resource_fork_path(path)) {
    // The fork's own status: the file's, with the fork's length as its size.
    auto f = open(path, O_RDONLY);
    if (!f) return fail(f.error());
    return f->fstat();
  }
  struct ::stat st {};
  if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return last_error();
  return detail::make_stat(st, detail::Target::of_path(path, follow));
}

}  // namespace

Result<Stat> lstat(const char* path) { return stat_impl(path, false); }
Result<Stat> stat(const char* path) { return stat_impl(path, true); }

}  // namespace vortle::platform
