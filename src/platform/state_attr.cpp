#include "platform/state_attr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "format/format.h"

namespace vortle::platform::detail {

namespace {

namespace fmt = brimfold::format;

constexpr std::uint64_t kNoFork = ~std::uint64_t{0};
constexpr int kLinuxCreate = 1, kLinuxReplace = 2;

std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool missing(int e) { return e == ENODATA || e == ENOTSUP; }

Result<State> parse_state(const std::uint8_t* b, std::size_t n) {
  if (n < kStateFixedSize || b[0] != kStateVersion || b[1] != 0 || b[2] != 0 || b[3] != 0)
    return fail(EIO);
  State s;
  s.present = true;
  s.flags = get_le32(b + 4);
  const std::uint64_t off = get_le64(b + 8);
  if (off != kNoFork) s.fork = ForkPlace{off, std::min(get_le64(b + 16), off)};
  if (n > kStateFixedSize) s.header.emplace(b + kStateFixedSize, b + n);
  return s;
}

// Every raw name, the listing sized first.
Result<std::vector<std::string>> raw_names_sized(const Target& t) {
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

// The raw names, read into a small buffer first: most files have none or a few.
Result<std::vector<std::string>> names_of(const Target& t) {
  char buf[512];
  const long n = raw_list(t, buf, sizeof buf);
  if (n < 0) {
    if (errno == ERANGE) return raw_names_sized(t);
    return last_error();
  }
  std::vector<std::string> names;
  for (long i = 0; i < n;) {
    const std::size_t len = ::strnlen(buf + i, static_cast<std::size_t>(n - i));
    if (len > 0) names.emplace_back(buf + i, len);
    i += static_cast<long>(len) + 1;
  }
  return names;
}

bool listed(const std::vector<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

bool any_state_name(const std::vector<std::string>& names) {
  return listed(names, kStateAttr) || listed(names, kLegacyFlagsAttr) ||
         listed(names, kLegacyRsrcAttr);
}

// The old layout, from the names listed. A value listed but gone when read was removed by a write
// of the state meanwhile and counts as absent; any other failure is the answer.
Result<State> read_legacy(const Target& t, const std::vector<std::string>& names) {
  State s;
  std::uint8_t b[16];
  if (listed(names, kLegacyFlagsAttr)) {
    s.legacy = true;
    const long n = raw_get(t, kLegacyFlagsAttr, b, sizeof b);
    if (n == 4) {
      s.flags = get_le32(b);
    } else if (n >= 0 || errno == ERANGE) {
      return fail(EIO);
    } else if (!missing(errno)) {
      return last_error();
    }
  }
  if (listed(names, kLegacyRsrcAttr)) {
    s.legacy = true;
    const long n = raw_get(t, kLegacyRsrcAttr, b, sizeof b);
    if (n == 8) {
      s.fork = ForkPlace{get_le64(b), get_le64(b)};
    } else if (n == 16) {
      s.fork = ForkPlace{get_le64(b), std::min(get_le64(b + 8), get_le64(b))};
    } else if (n >= 0 || errno == ERANGE) {
      return fail(EIO);
    } else if (!missing(errno)) {
      return last_error();
    }
  }
  if (s.legacy && listed(names, kDecmpfsAttr)) {
    // A header short enough moves into the state attribute at the next write; a longer value
    // (ERANGE) stays where it is.
    std::uint8_t h[kMaxInsideHeader];
    const long n = raw_get(t, kDecmpfsAttr, h, sizeof h);
    if (n >= 0) {
      s.header.emplace(h, h + n);
    } else if (errno != ERANGE && !missing(errno)) {
      return last_error();
    }
  }
  return s;
}

// The state attribute alone: its state, nothing when it is absent, or the error that kept it
// from being read.
Result<std::optional<State>> read_state_attr(const Target& t) {
  std::uint8_t b[kStateFixedSize + kMaxInsideHeader];
  const long n = raw_get(t, kStateAttr, b, sizeof b);
  if (n >= 0) {
    auto s = parse_state(b, static_cast<std::size_t>(n));
    if (!s) return fail(s.error());
    return std::optional<State>(std::move(*s));
  }
  if (missing(errno)) return std::optional<State>{};
  if (errno == ERANGE) return fail(EIO);  // longer than any state
  return last_error();
}

// The state from the names already listed: read only where one is there.
Result<State> state_of_listed(const Target& t, const std::vector<std::string>& names) {
  if (listed(names, kStateAttr)) {
    auto s = read_state_attr(t);
    if (!s) return fail(s.error());
    if (*s) return std::move(**s);
  }
  return read_legacy(t, names);
}

}  // namespace

bool is_emulation_name(std::string_view name) {
  return name == "vortle" || name.starts_with("vortle.");
}

long raw_get(const Target& t, const char* name, void* value, std::size_t size) {
  if (t.fd >= 0) return ::fgetxattr(t.fd, name, value, size);
  if (t.dir >= 0) {
    // getxattrat (Linux 6.13; the same number on every architecture): no lookup of the whole path.
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    return ::syscall(464, t.dir, t.path, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
  }
  return t.follow ? ::getxattr(t.path, name, value, size) : ::lgetxattr(t.path, name, value, size);
}

int raw_set(const Target& t, const char* name, const void* value, std::size_t size, int flags) {
  if (t.dir >= 0) return errno = ENOTSUP, -1;  // read-only target
  if (t.fd >= 0) return ::fsetxattr(t.fd, name, value, size, flags);
  return t.follow ? ::setxattr(t.path, name, value, size, flags)
                  : ::lsetxattr(t.path, name, value, size, flags);
}

int raw_remove(const Target& t, const char* name) {
  if (t.dir >= 0) return errno = ENOTSUP, -1;
  if (t.fd >= 0) return ::fremovexattr(t.fd, name);
  return t.follow ? ::removexattr(t.path, name) : ::lremovexattr(t.path, name);
}

long raw_list(const Target& t, char* buf, std::size_t size) {
  if (t.dir >= 0) {
    // listxattrat (Linux 6.13, beside getxattrat).
    return ::syscall(465, t.dir, t.path, AT_SYMLINK_NOFOLLOW, buf, size);
  }
  if (t.fd >= 0) return ::flistxattr(t.fd, buf, size);
  return t.follow ? ::listxattr(t.path, buf, size) : ::llistxattr(t.path, buf, size);
}

Result<std::vector<std::uint8_t>> raw_get_all(const Target& t, const char* name) {
  // Most values fit a block of the attribute room: one call reads them. Only a longer one is
  // sized first.
  std::uint8_t small[4096];
  const long got = raw_get(t, name, small, sizeof small);
  if (got >= 0) return std::vector<std::uint8_t>(small, small + got);
  if (errno != ERANGE) return last_error();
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

Result<std::vector<std::string>> raw_names(const Target& t) { return names_of(t); }

int attribute_room_error(const Target& t) {
  struct ::statvfs vs {};
  const int r = t.fd >= 0 ? ::fstatvfs(t.fd, &vs) : ::statvfs(t.path, &vs);
  if (r == 0 && vs.f_bavail == 0) return ENOSPC;
  return E2BIG;
}

Result<State> read_state(const Target& t) { return read_state(t, StateGuess::Present); }

Result<State> read_state(const Target& t, StateGuess guess) {
  std::optional<std::vector<std::string>> listed;
  return read_state(t, guess, listed);
}

Result<State> read_state(const Target& t, StateGuess guess,
                         std::optional<std::vector<std::string>>& listed) {
  listed.reset();
  // Anyone who may look at the file may list its names, so the listing also tells whether there
  // is a state the caller may not read (EACCES).
  std::optional<Result<std::optional<State>>> s;
  if (guess == StateGuess::Present) {
    s = read_state_attr(t);
    if (*s && **s) return std::move(***s);
    if (!*s && s->error() != EACCES) return fail(s->error());
  }
  // Guessed absent, found absent, or the caller may not read it: the names say whether there is
  // a state in the older layout, or one hidden from the caller.
  auto names = names_of(t);
  if (!names) return missing(names.error()) ? Result<State>(State{}) : fail(names.error());
  listed = *names;
  if (s && !*s) return any_state_name(*names) ? fail(EACCES) : Result<State>(State{});
  if (!s) return read_state_of_names(t, *names);
  return read_legacy(t, *names);
}

StateGuess guess_state(const struct ::stat& st) {
  // Setting attributes changes only the status time, and the engine sets a compressed or
  // restored file's modification time back to what it was (always older than the minimum age),
  // so its status time is well after it. A file whose status last changed with its contents (or
  // just after, in a rename) most likely has no attributes at all.
  const std::int64_t c = st.st_ctim.tv_sec, m = st.st_mtim.tv_sec;
  return c - m <= 1 ? StateGuess::Absent : StateGuess::Present;
}

Result<State> read_state_listed(const Target& t) {
  auto names = names_of(t);
  if (!names) return missing(names.error()) ? Result<State>(State{}) : fail(names.error());
  return read_state_of_names(t, *names);
}

Result<State> read_state_of_names(const Target& t, const std::vector<std::string>& names) {
  if (!any_state_name(names)) return State{};
  return state_of_listed(t, names);
}

Status write_state(const Target& t, const State& s) {
  std::uint8_t b[kStateFixedSize + kMaxInsideHeader] = {};
  const std::size_t hn = s.header ? s.header->size() : 0;
  if (hn > kMaxInsideHeader) return fail(EINVAL);
  b[0] = kStateVersion;
  put_le32(b + 4, s.flags);
  put_le64(b + 8, s.fork ? s.fork->offset : kNoFork);
  put_le64(b + 16, s.fork ? s.fork->data_len : 0);
  if (hn > 0) std::memcpy(b + kStateFixedSize, s.header->data(), hn);
  auto set = [&]() -> Status {
    if (raw_set(t, kStateAttr, b, kStateFixedSize + hn, 0) == 0) return {};
    if (errno == ENOSPC) return fail(attribute_room_error(t));
    return last_error();
  };
  if (s.empty()) {
    if (raw_remove(t, kStateAttr) != 0 && !missing(errno)) return last_error();
  } else if (auto w = set(); !w) {
    return w;
  }
  // The new state is in place: the old layout's attributes go only now, so that a failure
  // between the two steps leaves one complete state or the other.
  bool removed = false;
  if (s.legacy) {
    for (const char* n : {kLegacyFlagsAttr, kLegacyRsrcAttr}) {
      if (raw_remove(t, n) == 0)
        removed = true;
      else if (!missing(errno))
        return last_error();
    }
  }
  if (s.header && (s.legacy || !s.present)) {
    if (raw_remove(t, kDecmpfsAttr) == 0)
      removed = true;
    else if (!missing(errno))
      return last_error();
  }
  // Written while the old attributes filled the inode, the state went to an attribute block; set
  // again now that they are gone, ext4 moves it into the inode and frees the block.
  if (removed && !s.empty()) return set();
  return {};
}

Result<std::uint32_t> read_flags(const Target& t) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  return s->flags;
}

Status write_flags(const Target& t, std::uint32_t flags) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  if (s->flags == flags && !s->legacy) return {};
  s->flags = flags;
  return write_state(t, *s);
}

Result<std::optional<ForkPlace>> read_fork_place(const Target& t) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  return s->fork;
}

Status write_fork_place(int fd, ForkPlace p) {
  State s;
  return write_fork_place(fd, s, p);
}

Status remove_fork_place(int fd) {
  State s;
  return remove_fork_place(fd, s);
}

Status write_state_kept(const Target& t, State& s) {
  if (auto w = write_state(t, s); !w) return w;
  s.legacy = false;
  s.present = !s.empty();
  return {};
}

namespace {

// Reads the state afresh into `kept` and applies `change` to it before writing, so that what was
// set meanwhile through another route (an attribute call on the descriptor, another handle) is
// kept; on failure `kept` is the state read.
template <class Change>
Status rewrite_kept(const Target& t, State& kept, Change change) {
  if (!kept.fresh) {
    auto now = read_state(t);
    if (!now) return fail(now.error());
    kept = std::move(*now);
  }
  State next = kept;
  if (!change(next)) return {};  // nothing to write
  if (auto w = write_state_kept(t, next); !w) return w;
  kept = std::move(next);
  return {};
}

}  // namespace

Status write_flags(const Target& t, State& s, std::uint32_t flags) {
  return rewrite_kept(t, s, [&](State& n) {
    if (n.flags == flags && !n.legacy) return false;
    n.flags = flags;
    return true;
  });
}

Status write_fork_place(int fd, State& s, ForkPlace p) {
  return rewrite_kept(Target::of_fd(fd), s, [&](State& n) {
    n.fork = p;
    return true;
  });
}

Status remove_fork_place(int fd, State& s) {
  return rewrite_kept(Target::of_fd(fd), s, [&](State& n) {
    if (!n.fork && !n.legacy) return false;
    n.fork.reset();
    return true;
  });
}

Result<std::vector<std::uint8_t>> read_decmpfs(const Target& t, const State& s) {
  if (s.header) return *s.header;
  return raw_get_all(t, kDecmpfsAttr);
}

Result<std::vector<std::uint8_t>> read_decmpfs(const Target& t) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  return read_decmpfs(t, *s);
}

Result<std::size_t> decmpfs_length(const Target& t) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  return decmpfs_length(t, *s);
}

Result<std::size_t> decmpfs_length(const Target& t, const State& s) {
  if (s.header) return s.header->size();
  const long n = raw_get(t, kDecmpfsAttr, nullptr, 0);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

Status write_decmpfs(const Target& t, std::span<const std::uint8_t> value, int linux_flags) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  const bool separate = raw_get(t, kDecmpfsAttr, nullptr, 0) >= 0;
  if (!separate && !missing(errno)) return last_error();
  const bool exists = s->header || separate;
  if ((linux_flags & kLinuxCreate) && exists) return fail(EEXIST);
  if ((linux_flags & kLinuxReplace) && !exists) return fail(ENODATA);
  if (value.size() <= kMaxInsideHeader) {
    s->header.emplace(value.begin(), value.end());
    if (auto w = write_state(t, *s); !w) return w;
    if (!separate) return {};
    // The value is inside now; with the separate one gone, the state is set once more so that
    // it can move into the room that one leaves (see write_state).
    if (raw_remove(t, kDecmpfsAttr) != 0 && !missing(errno)) return last_error();
    s->present = true;
    s->legacy = false;
    return write_state(t, *s);
  }
  if (raw_set(t, kDecmpfsAttr, value.data(), value.size(), 0) != 0) {
    if (errno == ENOSPC) return fail(attribute_room_error(t));
    return last_error();
  }
  if (s->header || s->legacy) {
    s->header.reset();
    return write_state(t, *s);
  }
  return {};
}

Status remove_decmpfs(const Target& t) {
  auto s = read_state(t);
  if (!s) return fail(s.error());
  bool found = false;
  if (s->header || s->legacy) {
    found = s->header.has_value() && !s->legacy;
    s->header.reset();
    if (auto w = write_state(t, *s); !w) return w;
  }
  if (raw_remove(t, kDecmpfsAttr) == 0) {
    found = true;
  } else if (!missing(errno)) {
    return last_error();
  }
  return found ? Status{} : fail(ENODATA);
}

Result<std::optional<std::uint64_t>> decmpfs_size(const Target& t, const State& s) {
  auto size_of = [](std::span<const std::uint8_t> value) -> std::optional<std::uint64_t> {
    auto h = fmt::parse_header(value);
    if (!h) return std::nullopt;
    return h->uncompressed_size;
  };
  if (s.header) return size_of(*s.header);
  std::uint8_t small[fmt::kHeaderSize];
  const long n = raw_get(t, kDecmpfsAttr, small, sizeof small);
  if (n >= 0) return size_of(std::span<const std::uint8_t>(small, static_cast<std::size_t>(n)));
  if (missing(errno)) return std::optional<std::uint64_t>{};
  if (errno != ERANGE) return last_error();
  // Longer than a header (the inline form): read it whole.
  auto all = raw_get_all(t, kDecmpfsAttr);
  if (!all) {
    if (missing(all.error())) return std::optional<std::uint64_t>{};
    return fail(all.error());
  }
  return size_of(*all);
}

}  // namespace vortle::platform::detail
