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

// Forks up to this length move to the start by a copy rather than a collapse.
constexpr std::uint64_t kCopyDownLimit = 1 << 20;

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

// The fork's place from the kept state, with the contents' length (one fstat) where it has one.
Result<std::optional<Placed>> placed(int fd, const State& s) {
  if (!s.fork) return std::optional<Placed>{};
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  return std::optional<Placed>{
      Placed{*s.fork, static_cast<std::uint64_t>(st->st_size), block_of(*st)}};
}

// Moves a non-empty fork up so that it starts at new_off (> its offset).
Status move_fork_up(int fd, State& s, const Placed& pl, std::uint64_t new_off) {
  const std::uint64_t old_off = pl.place.offset;
  const std::uint64_t len = pl.fork_len();
  if (len > 0) {
    const std::uint64_t gap = new_off - old_off;
    if (::fallocate(fd, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(old_off),
                    static_cast<off_t>(gap)) != 0) {
      if (::ftruncate(fd, static_cast<off_t>(new_off + len)) != 0) return last_error();
      if (auto m = move_bytes(fd, old_off, new_off, len); !m) return m;
      if (auto z = zero_range(fd, old_off, std::min(gap, len)); !z) return z;
    }
  }
  return write_fork_place(fd, s, {new_off, pl.place.data_len});
}

// One positioned read; a short count only at the end of the contents.
Result<std::size_t> pread_once(int fd, void* buf, std::size_t n, std::uint64_t off) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return last_error();
  }
}

// The state for one call of the forms that read it first: fresh for that call.
Result<State> state_of(int fd) {
  auto s = read_state(Target::of_fd(fd));
  if (s) s->fresh = true;
  return s;
}

}  // namespace

Result<Stat> make_stat(const struct ::stat& st, const Target& t) {
  // Linux links carry no user attributes; folders and the like are read for their flags.
  if (S_ISLNK(st.st_mode)) return make_stat(st, t, State{});
  auto s = read_state(t, guess_state(st));
  if (!s) return fail(s.error());
  return make_stat(st, t, *s);
}

Stat stat_fields(const struct ::stat& st, std::uint32_t flags) {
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
  if (!S_ISLNK(st.st_mode)) s.st_flags = flags;
  return s;
}

Result<Stat> make_stat(const struct ::stat& st, const Target& t, const State& state) {
  Stat s = stat_fields(st, state.flags);
  if (!S_ISREG(st.st_mode)) return s;
  if (s.st_flags & UF_COMPRESSED) {
    auto size = decmpfs_size(t, state);
    if (!size) return fail(size.error());
    // Without a header the form reads as EIO; the size shown is then the contents'.
    if (*size) {
      s.st_size = static_cast<std::int64_t>(**size);
      return s;
    }
  }
  if (state.fork) {
    s.st_size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(state.fork->data_len, static_cast<std::uint64_t>(st.st_size)));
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

// The forms that read the state first: each call sees what every other handle wrote before it.

namespace {

template <class Step>
auto with_state(int fd, const Step& step) -> decltype(step(std::declval<State&>())) {
  auto s = state_of(fd);
  if (!s) return fail(s.error());
  return step(*s);
}

}  // namespace

Result<std::uint64_t> fork_length(int fd) {
  return with_state(fd, [&](State& s) { return fork_length(fd, s); });
}

Result<ForkPlace> create_fork(int fd) {
  return with_state(fd, [&](State& s) { return create_fork(fd, s); });
}

Result<std::size_t> fork_pread(int fd, void* buf, std::size_t n, std::uint64_t off) {
  return with_state(fd, [&](State& s) { return fork_pread(fd, s, buf, n, off); });
}

Result<std::size_t> fork_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  return with_state(fd, [&](State& s) { return fork_pwrite(fd, s, buf, n, off); });
}

Status fork_truncate(int fd, std::uint64_t len) {
  return with_state(fd, [&](State& s) { return fork_truncate(fd, s, len); });
}

Status drop_fork(int fd) {
  return with_state(fd, [&](State& s) { return drop_fork(fd, s); });
}

Result<std::uint64_t> data_length(int fd) {
  return with_state(fd, [&](State& s) { return data_length(fd, s); });
}

Result<std::size_t> data_pread(int fd, void* buf, std::size_t n, std::uint64_t off) {
  return with_state(fd, [&](State& s) { return data_pread(fd, s, buf, n, off); });
}

Result<std::size_t> data_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  return with_state(fd, [&](State& s) { return data_pwrite(fd, s, buf, n, off); });
}

Status data_truncate(int fd, std::uint64_t len) {
  return with_state(fd, [&](State& s) { return data_truncate(fd, s, len); });
}

Status drop_compressed_form(int fd) {
  return with_state(fd, [&](State& s) { return drop_compressed_form(fd, s); });
}

Status decompress_in_place(int fd) {
  return with_state(fd, [&](State& s) { return decompress_in_place(fd, s); });
}

// The forms on a kept state.

Result<std::uint64_t> fork_length(int fd, const State& s) {
  auto pl = placed(fd, s);
  if (!pl) return fail(pl.error());
  if (!*pl) return fail(ENOENT);
  return (*pl)->fork_len();
}

Result<ForkPlace> create_fork(int fd, State& s) {
  if (s.fork) return *s.fork;
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  return create_fork(fd, s, *st);
}

Result<ForkPlace> create_fork(int fd, State& s, const struct ::stat& st) {
  if (s.fork) return *s.fork;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const ForkPlace p{round_up(size, block_of(st)), size};
  if (auto w = write_fork_place(fd, s, p); !w) return fail(w.error());
  return p;
}

Result<std::size_t> fork_pread(int fd, const State& s, void* buf, std::size_t n,
                               std::uint64_t off) {
  if (!s.fork) return fail(ENOENT);
  // The fork runs to the end of the contents: the read itself stops there.
  const std::uint64_t at = s.fork->offset + off;
  if (at < off || at > static_cast<std::uint64_t>(INT64_MAX)) return std::size_t{0};
  return pread_once(fd, buf, n, at);
}

Result<std::size_t> fork_pwrite(int fd, State& s, const void* buf, std::size_t n,
                                std::uint64_t off) {
  auto p = create_fork(fd, s);
  if (!p) return fail(p.error());
  if (auto w = pwrite_full(fd, buf, n, p->offset + off); !w) return fail(w.error());
  return n;
}

Status fork_truncate(int fd, State& s, std::uint64_t len) {
  auto p = create_fork(fd, s);
  if (!p) return fail(p.error());
  // An empty fork ends the contents at the data fork, without a padding hole.
  const std::uint64_t end = len == 0 ? p->data_len : p->offset + len;
  if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return last_error();
  return {};
}

Status drop_fork(int fd, State& s) {
  if (!s.fork) return {};
  if (::ftruncate(fd, static_cast<off_t>(s.fork->data_len)) != 0) return last_error();
  return remove_fork_place(fd, s);
}

Result<std::uint64_t> data_length(int fd, const State& s) {
  if (s.fork) return s.fork->data_len;
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

Result<std::size_t> data_pread(int fd, const State& s, void* buf, std::size_t n,
                               std::uint64_t off) {
  if (s.fork) {
    const std::uint64_t d = s.fork->data_len;
    if (off >= d) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, d - off));
  }
  return pread_once(fd, buf, n, off);
}

Result<std::size_t> data_pwrite(int fd, State& s, const void* buf, std::size_t n,
                                std::uint64_t off) {
  if (!s.fork) {
    for (;;) {
      const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(off));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return last_error();
    }
  }
  const std::uint64_t end = off + n;
  const ForkPlace before = *s.fork;
  std::uint64_t fork_off = before.offset;
  if (end > fork_off) {
    auto pl = placed(fd, s);
    if (!pl) return fail(pl.error());
    fork_off = round_up(end, (*pl)->block);
    if (auto m = move_fork_up(fd, s, **pl, fork_off); !m) return fail(m.error());
  }
  if (auto w = pwrite_full(fd, buf, n, off); !w) return fail(w.error());
  if (end > before.data_len) {
    if (auto w = write_fork_place(fd, s, {fork_off, end}); !w) return fail(w.error());
  }
  return n;
}

Status data_truncate(int fd, State& s, std::uint64_t len) {
  if (!s.fork) {
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return last_error();
    return {};
  }
  auto pl = placed(fd, s);
  if (!pl) return fail(pl.error());
  const Placed& p = **pl;
  const std::uint64_t f = p.place.offset, d = p.place.data_len, fl = p.fork_len();
  if (len == 0) {
    // The fork moves to offset 0: the state of every compressed file.
    if (f > 0 && fl > 0) {
      // A collapse has the file system write the whole file out and wait for the disk (ext4
      // does): a small fork is copied down in less time than that takes.
      if (fl <= kCopyDownLimit ||
          ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(f)) != 0) {
        if (auto m = move_bytes(fd, f, 0, fl); !m) return m;
        if (::ftruncate(fd, static_cast<off_t>(fl)) != 0) return last_error();
      }
    } else if (fl == 0) {
      if (::ftruncate(fd, 0) != 0) return last_error();
    }
    return write_fork_place(fd, s, {0, 0});
  }
  if (len > f) {
    const std::uint64_t nf = round_up(len, p.block);
    if (auto m = move_fork_up(fd, s, p, nf); !m) return m;
    return write_fork_place(fd, s, {nf, len});
  }
  if (len < d) {
    if (auto z = zero_range(fd, len, d - len); !z) return z;
  }
  return write_fork_place(fd, s, {f, len});
}

namespace {

// A plain file again: the flag, the fork and the decmpfs value go in one write of the state.
Status clear_compressed_state(const Target& t, State& s) {
  // Read afresh unless it was just read, as every change of a kept state is (see state_attr.h).
  if (!s.fresh) {
    auto now = read_state(t);
    if (!now) return fail(now.error());
    s = std::move(*now);
  }
  s.flags &= ~UF_COMPRESSED;
  s.fork.reset();
  s.header.reset();
  if (auto w = write_state_kept(t, s); !w) return w;
  if (raw_remove(t, kDecmpfsAttr) != 0 && errno != ENODATA) return last_error();
  return {};
}

}  // namespace

Status drop_compressed_form(int fd, State& s) {
  if (::ftruncate(fd, 0) != 0) return last_error();
  return clear_compressed_state(Target::of_fd(fd), s);
}

Status decompress_in_place(int fd, State& state) {
  const Target t = Target::of_fd(fd);
  auto header_size = decmpfs_size(t, state);
  if (!header_size) return fail(header_size.error());
  if (!*header_size) return fail(EIO);  // no form to decode
  const std::uint64_t size = **header_size;
  // The fork moves out of the way of the data first, so each decoded chunk can be written at its
  // final place while later chunks are still read from the fork.
  auto pl = placed(fd, state);
  if (!pl) return fail(pl.error());
  if (*pl && (*pl)->place.offset < size) {
    if (auto m = move_fork_up(fd, state, **pl, round_up(size, (*pl)->block)); !m) return m;
  }
  auto reader = CompressedReader::open(fd, state);
  if (!reader) return fail(reader.error());
  if (!(*reader)->valid()) return fail(EIO);
  std::vector<std::uint8_t> buf(fmt::kChunkSize);
  for (std::uint64_t off = 0; off < size;) {
    auto n = (*reader)->pread(buf.data(), buf.size(), off);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(EIO);
    if (auto w = pwrite_full(fd, buf.data(), *n, off); !w) return w;
    off += *n;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return last_error();
  return clear_compressed_state(t, state);
}

}  // namespace vortle::platform::detail
