/*
 * Answers attribute-list requests about how much of a file's storage is shared with other files,
 * and sets file times from a packed buffer. The readers follow one path: check the request, learn
 * the file type, collect the extent sharing through FIEMAP, then pack the answer. Sharing.known
 * travels along that path, so a file system without FIEMAP leads to a successful answer with the
 * attributes left out rather than to an error.
 */
#include "platform/attrlist.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vortle::platform {

namespace {

struct Sharing {
  bool known = false;  // the file system answered FIEMAP
  std::uint64_t ext_flags = 0;
  std::uint64_t private_size = 0;
};

// Walks the extent map in batches of 256, adding up the unshared lengths. With one private extent
// of 4096 bytes and one shared of 8192, private_size is 4096 and EF_MAY_SHARE_BLOCKS is set;
// EF_SHARES_ALL_BLOCKS is added when no extent is private.
Result<Sharing> sharing_of(int fd) {
  constexpr unsigned kBatch = 256;
  alignas(struct fiemap) unsigned char
      raw[sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent)];
  auto* fm = reinterpret_cast<struct fiemap*>(raw);
  Sharing s;
  std::uint64_t start = 0, extents = 0, shared = 0;
  for (;;) {
    // The kernel writes its answer into this same buffer, so the header must be cleared before it
    // is a request again.
    std::memset(raw, 0, sizeof raw);
    fm->fm_start = start;
    fm->fm_length = FIEMAP_MAX_OFFSET - start;
    fm->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) return s;  // absent
      return last_error();
    }
    // A file with no extents, such as an empty one, ends here and still counts as known, with a
    // private size of 0.
    if (fm->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = fm->fm_extents[i];
      ++extents;
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) {
        ++shared;
      } else {
        s.private_size += e.fe_length;
      }
      if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
    }
    const struct fiemap_extent& tail = fm->fm_extents[fm->fm_mapped_extents - 1];
    if (last) break;
    // The next batch starts where the last extent of this one ends, so 300 extents take two calls.
    start = tail.fe_logical + tail.fe_length;
  }
  s.known = true;
  if (shared > 0) s.ext_flags |= EF_MAY_SHARE_BLOCKS;
  if (extents > 0 && shared == extents) s.ext_flags |= EF_SHARES_ALL_BLOCKS;
  return s;
}

// Copied bytewise because the 64-bit values can land at offsets such as 4 and 12, which are not
// aligned for them.
void put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// The extended attributes are asked for through forkattr, which must therefore be zero unless the
// extended option is given. A bit outside the supported ones refuses the whole request.
bool valid_request(const attrlist& list, bool extended) {
  const attrgroup_t ext = extended ? list.forkattr : 0;
  return list.bitmapcount == ATTR_BIT_MAP_COUNT && !(list.commonattr & ~ATTR_CMN_RETURNED_ATTRS) &&
         !list.volattr && !list.dirattr && !list.fileattr && (extended || !list.forkattr) &&
         !(ext & ~(ATTR_CMNEXT_PRIVATESIZE | ATTR_CMNEXT_EXT_FLAGS));
}

// The sharing of the object open at `fd` (`st` its status), where the request asks for it.
Result<Sharing> sharing_asked(int fd, const struct ::stat& st, attrgroup_t ext) {
  if (ext == 0) return Sharing{};
  if (!S_ISREG(st.st_mode)) {
    Sharing none;
    none.known = true;  // no extents of its own
    return none;
  }
  return sharing_of(fd);
}

// Packs the total length, the optional 20-byte returned set, the private size and the flags, in
// that order. With everything asked for, the set starts at 4, the size at 24 and the flags at 32,
// and the length is 40. If the sharing is unknown, the set's last word is 0 and the length is 24.
void lay_out(const attrlist& list, attrgroup_t ext, const Sharing& sh, void* buf,
             std::size_t size) {
  const attrgroup_t returned = sh.known ? ext : 0;
  unsigned char out[4 + 20 + 16] = {};
  std::size_t len = 4;
  if (list.commonattr & ATTR_CMN_RETURNED_ATTRS) {
    put32(out + len, ATTR_CMN_RETURNED_ATTRS);
    put32(out + len + 16, returned);  // the extended-common word
    len += 20;
  }
  if (returned & ATTR_CMNEXT_PRIVATESIZE) {
    put64(out + len, sh.private_size);
    len += 8;
  }
  if (returned & ATTR_CMNEXT_EXT_FLAGS) {
    put64(out + len, sh.ext_flags);
    len += 8;
  }
  put32(out, static_cast<std::uint32_t>(len));
  // A short buffer gets the leading bytes, while the length word still gives the full size.
  std::memcpy(buf, out, len < size ? len : size);
}

}  // namespace

Status getattrlist(const char* path, const attrlist& list, void* buf, std::size_t size,
                   std::uint64_t options) {
  const bool extended = options & FSOPT_ATTR_CMN_EXTENDED;
  if (!valid_request(list, extended)) return fail(EINVAL);
  const attrgroup_t ext = extended ? list.forkattr : 0;
  const bool follow = !(options & FSOPT_NOFOLLOW);
  struct ::stat st {};
  if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return last_error();
  Sharing sh;
  // Opening needs read permission, so it is left to the one case that needs a descriptor.
  if (ext != 0 && S_ISREG(st.st_mode)) {
    const int fd =
        ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return last_error();
    auto r = sharing_asked(fd, st, ext);
    ::close(fd);
    if (!r) return fail(r.error());
    sh = *r;
  } else {
    // The -1 is never used: either nothing was asked for or the object is not a regular file, and
    // sharing_asked returns before touching the descriptor.
    auto r = sharing_asked(-1, st, ext);
    if (!r) return fail(r.error());
    sh = *r;
  }
  lay_out(list, ext, sh, buf, size);
  return {};
}

Status fgetattrlist(int fd, const attrlist& list, void* buf, std::size_t size,
                    std::uint32_t options) {
  const bool extended = options & FSOPT_ATTR_CMN_EXTENDED;
  if (!valid_request(list, extended)) return fail(EINVAL);
  const attrgroup_t ext = extended ? list.forkattr : 0;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  auto sh = sharing_asked(fd, st, ext);
  if (!sh) return fail(sh.error());
  lay_out(list, ext, *sh, buf, size);
  return {};
}

Status fgetattrlist(const File& f, const attrlist& list, void* buf, std::size_t size,
                    std::uint32_t options) {
  const bool extended = options & FSOPT_ATTR_CMN_EXTENDED;
  if (!valid_request(list, extended)) return fail(EINVAL);
  if (!f.is_open()) return fail(EBADF);
  const attrgroup_t ext = extended ? list.forkattr : 0;
  struct ::stat st {};
  st.st_mode = f.regular() ? S_IFREG : 0;  // all sharing_asked reads of it
  auto sh = sharing_asked(f.native_handle(), st, ext);
  if (!sh) return fail(sh.error());
  lay_out(list, ext, *sh, buf, size);
  return {};
}

Status fsetattrlist(File& f, const attrlist& list, const void* buf, std::size_t size,
                    std::uint64_t) {
  if (!f.is_open()) return fail(EBADF);
  if (list.bitmapcount != ATTR_BIT_MAP_COUNT ||
      (list.commonattr & ~(ATTR_CMN_MODTIME | ATTR_CMN_ACCTIME)) || list.volattr || list.dirattr ||
      list.fileattr || list.forkattr) {
    return fail(EINVAL);
  }
  // UTIME_OMIT leaves a time that was not requested as it is.
  timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // access, modification
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t at = 0;
  // The buffer holds the modification time first, whereas futimens wants access time first, hence
  // the index swap. With 16-byte timespecs and both bits set, bytes 0-15 go to ts[1] and 16-31 to
  // ts[0]. A buffer too short for either fails before anything is changed.
  for (attrgroup_t bit : {ATTR_CMN_MODTIME, ATTR_CMN_ACCTIME}) {
    if (!(list.commonattr & bit)) continue;
    if (at + sizeof(timespec) > size) return fail(EINVAL);
    std::memcpy(&ts[bit == ATTR_CMN_ACCTIME ? 0 : 1], p + at, sizeof(timespec));
    at += sizeof(timespec);
  }
  if (::futimens(f.native_handle(), ts) != 0) return last_error();
  return {};
}

}  // namespace vortle::platform
