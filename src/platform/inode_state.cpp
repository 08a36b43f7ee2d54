#include "platform/inode_state.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "format/format.h"
#include "platform/decmpfs_reader.h"

namespace vortle::platform::detail {

namespace {

namespace fmt = brimfold::format;

constexpr std::size_t kCopyBlock = 1 << 20;

std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Result<struct ::stat> fstat_fd(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return st;
}

std::uint64_t block_of(const struct ::stat& st) {
  return st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t b) { return (v + b - 1) / b * b; }

// Zeros [off, off + len) without changing the length: a hole where the file system can punch one.
Status zero_range(int fd, std::uint64_t off, std::uint64_t len) {
  if (len == 0) return {};
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                  static_cast<off_t>(len)) == 0) {
    return {};
  }
  std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(len, kCopyBlock), 0);
  while (len > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, zeros.size()));
    if (auto s = pwrite_full(fd, zeros.data(), n, off); !s) return s;
    off += n;
    len -= n;
  }
  return {};
}

// Copies [from, from + len) to [to, to + len); forward when to < from, backward otherwise, so
// overlapping ranges come out right.
Status move_bytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopyBlock)));
  if (to < from) {
    for (std::uint64_t done = 0; done < len;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buf.size()));
      auto r = pread_full(fd, buf.data(), n, from + done);
      if (!r) return fail(r.error());
      if (*r != n) return fail(EIO);
      if (auto s = pwrite_full(fd, buf.data(), n, to + done); !s) return s;
      done += n;
    }
  } else {
    for (std::uint64_t left = len; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      left -= n;
      auto r = pread_full(fd, buf.data(), n, from + left);
      if (!r) return fail(r.error());
      if (*r != n) return fail(EIO);
      if (auto s = pwrite_full(fd, buf.data(), n, to + left); !s) return s;
    }
  }
  return {};
}

struct Placed {
  ForkPlace place;
  std::uint64_t file_size;
  std::uint64_t block;
  std::uint64_t fork_len() const { return file_size > place.offset ? file_size - place.offset : 0; }
};

Result<std::optional<Placed>> placed(int fd) {
  auto p = read_fork_place(Target::of_fd(fd));
  if (!p) return fail(p.error());
  if (!*p) return std::optional<Placed>{};
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  return std::optional<Placed>{Placed{**p, static_cast<std::uint64_t>(st->st_size), block_of(*st)}};
}

// Moves a non-empty fork up so that it starts at new_off (> its offset).
Status move_fork_up(int fd, const Placed& pl, std::uint64_t new_off) {
  const std::uint64_t old_off = pl.place.offset;
  const std::uint64_t len = pl.fork_len();
  if (len > 0) {
    const std::uint64_t gap = new_off - old_off;
    if (::fallocate(fd, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(old_off),
                    static_cast<off_t>(gap)) != 0) {
      if (::ftruncate(fd, static_cast<off_t>(new_off + len)) != 0) return last_error();
      if (auto s = move_bytes(fd, old_off, new_off, len); !s) return s;
      if (auto s = zero_range(fd, old_off, std::min(gap, len)); !s) return s;
    }
  }
  return write_fork_place(fd, {new_off, pl.place.data_len});
}

}  // namespace

long raw_get(const Target& t, const char* name, void* value, std::size_t size) {
  if (t.fd >= 0) return ::fgetxattr(t.fd, name, value, size);
  return t.follow ? ::getxattr(t.path, name, value, size) : ::lgetxattr(t.path, name, value, size);
}

int raw_set(const Target& t, const char* name, const void* value, std::size_t size, int flags) {
  if (t.fd >= 0) return ::fsetxattr(t.fd, name, value, size, flags);
  return t.follow ? ::setxattr(t.path, name, value, size, flags)
                  : ::lsetxattr(t.path, name, value, size, flags);
}

int raw_remove(const Target& t, const char* name) {
  if (t.fd >= 0) return ::fremovexattr(t.fd, name);
  return t.follow ? ::removexattr(t.path, name) : ::lremovexattr(t.path, name);
}

long raw_list(const Target& t, char* buf, std::size_t size) {
  if (t.fd >= 0) return ::flistxattr(t.fd, buf, size);
  return t.follow ? ::listxattr(t.path, buf, size) : ::llistxattr(t.path, buf, size);
}

Result<std::vector<std::uint8_t>> raw_get_all(const Target& t, const char* name) {
  for (;;) {
    const long n = raw_get(t, name, nullptr, 0);
    if (n < 0) return last_error();
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    if (n == 0) return v;
    const long got = raw_get(t, name, v.data(), v.size());
    if (got >= 0) {
      v.resize(static_cast<std::size_t>(got));
      return v;
    }
    if (errno != ERANGE) return last_error();  // grew meanwhile: ask again
  }
}

Result<std::vector<std::string>> raw_names(const Target& t) {
  for (;;) {
    const long n = raw_list(t, nullptr, 0);
    if (n < 0) return last_error();
    std::vector<char> buf(static_cast<std::size_t>(n));
    long got = 0;
    if (n > 0) {
      got = raw_list(t, buf.data(), buf.size());
      if (got < 0) {
        if (errno == ERANGE) continue;
        return last_error();
      }
    }
    std::vector<std::string> names;
    for (long i = 0; i < got;) {
      const std::size_t len = ::strnlen(buf.data() + i, static_cast<std::size_t>(got - i));
      if (len > 0) names.emplace_back(buf.data() + i, len);
      i += static_cast<long>(len) + 1;
    }
    return names;
  }
}

std::uint32_t read_flags(const Target& t) {
  std::uint8_t b[4];
  if (raw_get(t, kFlagsAttr, b, sizeof b) != 4) return 0;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

Status write_flags(const Target& t, std::uint32_t flags) {
  if (flags == 0) {
    if (raw_remove(t, kFlagsAttr) != 0 && errno != ENODATA) return last_error();
    return {};
  }
  const std::uint8_t b[4] = {
      static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
      static_cast<std::uint8_t>(flags >> 16), static_cast<std::uint8_t>(flags >> 24)};
  if (raw_set(t, kFlagsAttr, b, sizeof b, 0) != 0) return last_error();
  return {};
}

Result<std::optional<ForkPlace>> read_fork_place(const Target& t) {
  std::uint8_t b[16];
  const long n = raw_get(t, kRsrcAttr, b, sizeof b);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::optional<ForkPlace>{};
    if (errno == ERANGE) return fail(EIO);
    return last_error();
  }
  ForkPlace p;
  if (n == 8) {
    p.offset = p.data_len = get_le64(b);
  } else if (n == 16) {
    p.offset = get_le64(b);
    p.data_len = std::min(get_le64(b + 8), p.offset);
  } else {
    return fail(EIO);
  }
  return std::optional<ForkPlace>{p};
}

Status write_fork_place(int fd, ForkPlace p) {
  std::uint8_t b[16];
  put_le64(b, p.offset);
  put_le64(b + 8, p.data_len);
  if (::fsetxattr(fd, kRsrcAttr, b, sizeof b, 0) != 0) return last_error();
  return {};
}

std::optional<std::uint64_t> decmpfs_size(const Target& t) {
  std::uint8_t small[fmt::kHeaderSize];
  long n = raw_get(t, kDecmpfsAttr, small, sizeof small);
  if (n < 0 && errno == ERANGE) {
    // Longer than a header (the inline form): read it whole.
    auto all = raw_get_all(t, kDecmpfsAttr);
    if (!all) return std::nullopt;
    auto h = fmt::parse_header(*all);
    if (!h) return std::nullopt;
    return h->uncompressed_size;
  }
  if (n < 0) return std::nullopt;
  auto h = fmt::parse_header(std::span<const std::uint8_t>(small, static_cast<std::size_t>(n)));
  if (!h) return std::nullopt;
  return h->uncompressed_size;
}

Stat make_stat(const struct ::stat& st, const Target& t) {
  Stat s;
  s.st_dev = static_cast<std::int64_t>(st.st_dev);
  s.st_ino = st.st_ino;
  s.st_mode = st.st_mode;
  s.st_nlink = st.st_nlink;
  s.st_uid = st.st_uid;
  s.st_gid = st.st_gid;
  s.st_rdev = static_cast<std::int64_t>(st.st_rdev);
  s.st_size = st.st_size;
  s.st_blocks = st.st_blocks;
  s.st_blksize = static_cast<std::int32_t>(st.st_blksize);
  s.st_atimespec = st.st_atim;
  s.st_mtimespec = st.st_mtim;
  s.st_ctimespec = st.st_ctim;
  if (S_ISLNK(st.st_mode)) return s;  // Linux links carry no user attributes
  s.st_flags = read_flags(t);
  if (!S_ISREG(st.st_mode)) return s;
  if (s.st_flags & UF_COMPRESSED) {
    if (auto size = decmpfs_size(t)) {
      s.st_size = static_cast<std::int64_t>(*size);
      return s;
    }
  }
  if (auto p = read_fork_place(t); p && *p) {
    s.st_size = static_cast<std::int64_t>(
        std::min<std::uint64_t>((*p)->data_len, static_cast<std::uint64_t>(st.st_size)));
  }
  return s;
}

Result<std::size_t> pread_full(int fd, void* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

Status pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (done < n) {
    const ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (r == 0) return fail(EIO);
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Result<std::uint64_t> fork_length(int fd) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (!*pl) return fail(ENOENT);
  return (*pl)->fork_len();
}

Result<ForkPlace> create_fork(int fd) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (*pl) return (*pl)->place;
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  const auto size = static_cast<std::uint64_t>(st->st_size);
  const ForkPlace p{round_up(size, block_of(*st)), size};
  if (auto s = write_fork_place(fd, p); !s) return fail(s.error());
  return p;
}

Result<std::size_t> fork_pread(int fd, void* buf, std::size_t n, std::uint64_t off) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (!*pl) return fail(ENOENT);
  const std::uint64_t len = (*pl)->fork_len();
  if (off >= len) return std::size_t{0};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, len - off));
  return pread_full(fd, buf, n, (*pl)->place.offset + off);
}

Result<std::size_t> fork_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  auto p = create_fork(fd);
  if (!p) return fail(p.error());
  if (auto s = pwrite_full(fd, buf, n, p->offset + off); !s) return fail(s.error());
  return n;
}

Status fork_truncate(int fd, std::uint64_t len) {
  auto p = create_fork(fd);
  if (!p) return fail(p.error());
  // An empty fork ends the contents at the data fork, without a padding hole.
  const std::uint64_t end = len == 0 ? p->data_len : p->offset + len;
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return last_error();
  return {};
}

Status drop_fork(int fd) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (!*pl) return {};
  if (::ftruncate(fd, static_cast<off_t>((*pl)->place.data_len)) != 0) return last_error();
  if (::fremovexattr(fd, kRsrcAttr) != 0 && errno != ENODATA) return last_error();
  return {};
}

Result<std::uint64_t> data_length(int fd) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (*pl) return (*pl)->place.data_len;
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

Result<std::size_t> data_pread(int fd, void* buf, std::size_t n, std::uint64_t off) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (*pl) {
    const std::uint64_t d = (*pl)->place.data_len;
    if (off >= d) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, d - off));
    return pread_full(fd, buf, n, off);
  }
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> data_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (!*pl) {
    for (;;) {
      const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(off));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return last_error();
    }
  }
  const Placed& p = **pl;
  const std::uint64_t end = off + n;
  std::uint64_t fork_off = p.place.offset;
  if (end > fork_off) {
    fork_off = round_up(end, p.block);
    if (auto s = move_fork_up(fd, p, fork_off); !s) return fail(s.error());
  }
  if (auto s = pwrite_full(fd, buf, n, off); !s) return fail(s.error());
  if (end > p.place.data_len) {
    if (auto s = write_fork_place(fd, {fork_off, end}); !s) return fail(s.error());
  }
  return n;
}

Status data_truncate(int fd, std::uint64_t len) {
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (!*pl) {
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return last_error();
    return {};
  }
  const Placed& p = **pl;
  const std::uint64_t f = p.place.offset, d = p.place.data_len, fl = p.fork_len();
  if (len == 0) {
    // The fork moves to offset 0: the state of every compressed file.
    if (f > 0 && fl > 0) {
      if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(f)) != 0) {
        if (auto s = move_bytes(fd, f, 0, fl); !s) return s;
        if (::ftruncate(fd, static_cast<off_t>(fl)) != 0) return last_error();
      }
    } else if (fl == 0) {
      if (::ftruncate(fd, 0) != 0) return last_error();
    }
    return write_fork_place(fd, {0, 0});
  }
  if (len > f) {
    const std::uint64_t nf = round_up(len, p.block);
    if (auto s = move_fork_up(fd, p, nf); !s) return s;
    return write_fork_place(fd, {nf, len});
  }
  if (len < d) {
    if (auto s = zero_range(fd, len, d - len); !s) return s;
  }
  return write_fork_place(fd, {f, len});
}

Status drop_compressed_form(int fd) {
  const Target t = Target::of_fd(fd);
  if (::ftruncate(fd, 0) != 0) return last_error();
  if (::fremovexattr(fd, kRsrcAttr) != 0 && errno != ENODATA) return last_error();
  if (::fremovexattr(fd, kDecmpfsAttr) != 0 && errno != ENODATA) return last_error();
  return write_flags(t, read_flags(t) & ~UF_COMPRESSED);
}

Status decompress_in_place(int fd) {
  const Target t = Target::of_fd(fd);
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  const std::uint64_t size = decmpfs_size(t).value_or(0);
  // The fork moves out of the way of the data first, so each decoded chunk can be written at its
  // final place while later chunks are still read from the fork.
  auto pl = placed(fd);
  if (!pl) return fail(pl.error());
  if (*pl && (*pl)->place.offset < size) {
    if (auto s = move_fork_up(fd, **pl, round_up(size, (*pl)->block)); !s) return s;
  }
  auto reader = CompressedReader::open(fd);
  if (!reader) return fail(reader.error());
  if (!(*reader)->valid()) return fail(EIO);
  std::vector<std::uint8_t> buf(fmt::kChunkSize);
  for (std::uint64_t off = 0; off < size;) {
    auto n = (*reader)->pread(buf.data(), buf.size(), off);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(EIO);
    if (auto s = pwrite_full(fd, buf.data(), *n, off); !s) return s;
    off += *n;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return last_error();
  if (::fremovexattr(fd, kRsrcAttr) != 0 && errno != ENODATA) return last_error();
  if (::fremovexattr(fd, kDecmpfsAttr) != 0 && errno != ENODATA) return last_error();
  return write_flags(t, read_flags(t) & ~UF_COMPRESSED);
}

}  // namespace vortle::platform::detail
