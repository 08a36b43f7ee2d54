#include "platform/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/descriptor_name.h"
#include "platform/inode_state.h"
#include "platform/stat.h"
#include "platform/unique_fd.h"

namespace vortle::platform {

namespace {

using detail::Target;

bool is_hidden(std::string_view name) { return detail::is_emulation_name(name); }
bool is_fork_name(std::string_view name) { return name == XATTR_RESOURCEFORK_NAME; }
bool is_decmpfs_name(std::string_view name) { return name == XATTR_DECMPFS_NAME; }

Status check_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return fail(EINVAL);
  if (std::strlen(name) > XATTR_MAXNAMELEN) return fail(ENAMETOOLONG);
  return {};
}

std::string linux_name(const char* name) { return std::string(detail::kUserPrefix) + name; }

// Whether the file is flagged compressed; a flag that cannot be read is the caller's error, so
// that a compressed file's form is never shown or changed as a plain file's attributes.
Result<bool> compressed(const Target& t) {
  auto f = detail::read_flags(t);
  if (!f) return fail(f.error());
  return (*f & UF_COMPRESSED) != 0;
}

// Whether the form attributes are hidden from a call without XATTR_SHOWCOMPRESSION.
Result<bool> form_hidden(const Target& t, bool show) {
  if (show) return false;
  return compressed(t);
}

// A descriptor on the file itself for the fork view; closed on scope exit.
using Fd = platform::UniqueFd;

// The file itself, open for the fork view, with its length and its state read through that
// descriptor once.
struct ForkFile {
  Fd fd;
  std::uint64_t size = 0;
  detail::State state;

  std::uint64_t fork_len() const {
    if (!state.fork) return 0;
    return size > state.fork->offset ? size - state.fork->offset : 0;
  }
};

Result<int> open_for_fork(const char* path, bool follow, bool write, struct ::stat& st) {
  const int base = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path, base | (write ? O_RDWR : O_RDONLY));
  if (fd < 0 && errno == ELOOP && !follow) return fail(ENOATTR);  // a link has no fork
  if (fd < 0) return last_error();
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : ENOATTR;
    ::close(fd);
    return fail(e);
  }
  return fd;
}

Status open_fork_file(const char* path, bool follow, bool write, ForkFile& out) {
  struct ::stat st {};
  auto fd = open_for_fork(path, follow, write, st);
  if (!fd) return fail(fd.error());
  out.fd.reset(*fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  auto state = detail::read_state(Target::of_fd(*fd), detail::guess_state(st));
  if (!state) return fail(state.error());
  out.state = std::move(*state);
  out.state.fresh = true;  // for the rest of this call
  return {};
}

int linux_set_flags(int options) {
  int f = 0;
  if (options & XATTR_CREATE) f |= 1;   // Linux XATTR_CREATE
  if (options & XATTR_REPLACE) f |= 2;  // Linux XATTR_REPLACE
  return f;
}

// The file an attribute call is about: its attributes through `t`; the file itself (for the fork
// view) through `path`, which for a descriptor is the descriptor's own entry in /proc.
struct Obj {
  Target t;
  const char* path = nullptr;
  bool follow = false;
  int fd = -1;
};

using ProcName = DescriptorName;

Obj of_path(const char* path, int options) {
  const bool follow = !(options & XATTR_NOFOLLOW);
  return {Target::of_path(path, follow), path, follow, -1};
}
Obj of_fd(int fd, const ProcName& proc) { return {Target::of_fd(fd), proc.c_str(), true, fd}; }

// The fork's length from the state already read, without opening or reading the fork.
// `known`, when given, is the file's system status read with that state.
Result<std::size_t> fork_length_of(const Obj& o, const detail::State& state,
                                   const struct ::stat* known = nullptr) {
  if (!state.fork) return fail(ENOATTR);
  struct ::stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (const int r = o.fd >= 0 ? ::fstat(o.fd, &st)
                                     : (o.follow ? ::stat(o.path, &st) : ::lstat(o.path, &st));
             r != 0) {
    return last_error();
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t len = file_size > state.fork->offset ? file_size - state.fork->offset : 0;
  if (len == 0) return fail(ENOATTR);
  return static_cast<std::size_t>(len);
}

// `known`, when given, is the file's system status read with that state.
Result<std::size_t> get_fork(const Obj& o, void* value, std::size_t size, std::uint32_t position,
                             const detail::State& state, bool show,
                             const struct ::stat* known = nullptr) {
  if (value == nullptr || size == 0) return fork_length_of(o, state, known);
  if (o.fd >= 0) {
    // The descriptor is the file: the fork is read where the state just read places it.
    auto len = fork_length_of(o, state, known);
    if (!len) return fail(len.error());
    if (position >= *len) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(size, *len - position);
    auto r = detail::pread_full(o.fd, value, n, state.fork->offset + position);
    // A write-only descriptor cannot read: the fork is read through a descriptor of its own.
    if (r || r.error() != EBADF) return r;
  }
  ForkFile f;
  if (auto r = open_fork_file(o.path, o.follow, false, f); !r) return fail(r.error());
  // The state as the descriptor reads it rules: the path may name another file by now.
  if (!show && (f.state.flags & UF_COMPRESSED)) return fail(ENOATTR);
  const std::uint64_t len = f.fork_len();
  if (len == 0) return fail(ENOATTR);
  if (position >= len) return std::size_t{0};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, len - position));
  return detail::pread_full(f.fd.fd, value, n, f.state.fork->offset + position);
}

// The fork of the file opened here, whose own state decides whether a compressed form hides it:
// the path may name another file than one looked at before.
Status set_fork(const Obj& o, const void* value, std::size_t size, std::uint32_t position,
                int options) {
  ForkFile f;
  if (auto r = open_fork_file(o.path, o.follow, true, f); !r)
    return fail(r.error() == ENOATTR ? EPERM : r.error());
  if (!(options & XATTR_SHOWCOMPRESSION) && (f.state.flags & UF_COMPRESSED)) return fail(EPERM);
  const bool exists = f.fork_len() > 0;
  if ((options & XATTR_CREATE) && exists) return fail(EEXIST);
  if ((options & XATTR_REPLACE) && !exists) return fail(ENOATTR);
  if (position == 0) {
    if (auto s = detail::fork_truncate(f.fd.fd, f.state, 0); !s) return s;
  }
  if (size > 0) {
    auto w = detail::fork_pwrite(f.fd.fd, f.state, value, size, position);
    if (!w) return fail(w.error());
  }
  return {};
}

Status remove_fork(const Obj& o, bool show) {
  ForkFile f;
  if (auto r = open_fork_file(o.path, o.follow, true, f); !r) return fail(r.error());
  if (!show && (f.state.flags & UF_COMPRESSED)) return fail(ENOATTR);
  if (!f.state.fork) return fail(ENOATTR);
  return detail::drop_fork(f.fd.fd, f.state);
}

Result<std::size_t> get_impl(const Obj& o, const char* name, void* value, std::size_t size,
                             std::uint32_t position, int options) {
  if (auto s = check_name(name); !s) return fail(s.error());
  const bool show = options & XATTR_SHOWCOMPRESSION;
  const Target& t = o.t;
  if (is_hidden(name)) return fail(ENOATTR);
  if (is_fork_name(name) || is_decmpfs_name(name)) {
    // The state is read once here and serves both the flag and the form's place.
    auto state = detail::read_state(t);
    if (!state) return fail(state.error());
    if (!show && (state->flags & UF_COMPRESSED)) return fail(ENOATTR);
    if (is_fork_name(name)) return get_fork(o, value, size, position, *state, show);
    if (position != 0) return fail(EINVAL);
    if (value == nullptr || size == 0) return detail::decmpfs_length(t, *state);
    auto v = detail::read_decmpfs(t, *state);
    if (!v) return fail(v.error());
    if (v->size() > size) return fail(ERANGE);
    if (!v->empty()) std::memcpy(value, v->data(), v->size());
    return v->size();
  }
  if (position != 0) return fail(EINVAL);
  const long n = detail::raw_get(t, linux_name(name).c_str(), size == 0 ? nullptr : value, size);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

Status set_impl(const Obj& o, const char* name, const void* value, std::size_t size,
                std::uint32_t position, int options) {
  if (auto s = check_name(name); !s) return s;
  if ((options & XATTR_CREATE) && (options & XATTR_REPLACE)) return fail(EINVAL);
  const bool show = options & XATTR_SHOWCOMPRESSION;
  const Target& t = o.t;
  if (is_hidden(name)) return fail(EPERM);
  if (is_fork_name(name)) return set_fork(o, value, size, position, options);
  if (is_decmpfs_name(name)) {
    auto hidden = form_hidden(t, show);
    if (!hidden) return fail(hidden.error());
    if (*hidden) return fail(EPERM);
  }
  if (position != 0) return fail(EINVAL);
  if (is_decmpfs_name(name)) {
    const auto* b = static_cast<const std::uint8_t*>(value);
    return detail::write_decmpfs(t, std::span<const std::uint8_t>(b, size),
                                 linux_set_flags(options));
  }
  if (detail::raw_set(t, linux_name(name).c_str(), value, size, linux_set_flags(options)) != 0) {
    if (errno == ENOSPC) return fail(detail::attribute_room_error(t));
    return last_error();
  }
  return {};
}

Status remove_impl(const Obj& o, const char* name, int options) {
  if (auto s = check_name(name); !s) return s;
  const bool show = options & XATTR_SHOWCOMPRESSION;
  const Target& t = o.t;
  if (is_hidden(name)) return fail(EPERM);
  if (is_fork_name(name)) return remove_fork(o, show);
  if (is_decmpfs_name(name)) {
    auto hidden = form_hidden(t, show);
    if (!hidden) return fail(hidden.error());
    if (*hidden) return fail(ENOATTR);
    return detail::remove_decmpfs(t);
  }
  if (detail::raw_remove(t, linux_name(name).c_str()) != 0) return last_error();
  return {};
}

Result<std::size_t> list_impl(const Obj& o, char* namebuf, std::size_t size, int options) {
  const bool show = options & XATTR_SHOWCOMPRESSION;
  const Target& t = o.t;
  // One listing serves both the names shown and the state among them.
  auto raw = detail::raw_names(t);
  if (!raw) return fail(raw.error());
  auto state = detail::read_state_of_names(t, *raw);
  if (!state) return fail(state.error());
  const bool hide_compression = !show && (state->flags & UF_COMPRESSED);
  std::string out;
  // The decmpfs value may live inside the state attribute: listed once, wherever it is.
  bool decmpfs_listed = false;
  if (state->header && !hide_compression) {
    out.append(XATTR_DECMPFS_NAME);
    out.push_back('\0');
    decmpfs_listed = true;
  }
  const std::string_view prefix = detail::kUserPrefix;
  for (const std::string& n : *raw) {
    std::string_view v = n;
    if (!v.starts_with(prefix)) continue;
    v.remove_prefix(prefix.size());
    if (v.empty() || is_hidden(v) || is_fork_name(v)) continue;
    if (is_decmpfs_name(v) && (hide_compression || decmpfs_listed)) continue;
    out.append(v);
    out.push_back('\0');
  }
  if (!hide_compression) {
    auto len = fork_length_of(o, *state);
    if (!len && len.error() != ENOATTR) return fail(len.error());
    if (len && *len > 0) {
      out.append(XATTR_RESOURCEFORK_NAME);
      out.push_back('\0');
    }
  }
  if (namebuf == nullptr || size == 0) return out.size();
  if (size < out.size()) return fail(ERANGE);
  std::memcpy(namebuf, out.data(), out.size());
  return out.size();
}

}  // namespace

Result<std::size_t> getxattr(const char* path, const char* name, void* value, std::size_t size,
                             std::uint32_t position, int options) {
  return get_impl(of_path(path, options), name, value, size, position, options);
}

Status setxattr(const char* path, const char* name, const void* value, std::size_t size,
                std::uint32_t position, int options) {
  return set_impl(of_path(path, options), name, value, size, position, options);
}

Status removexattr(const char* path, const char* name, int options) {
  return remove_impl(of_path(path, options), name, options);
}

Result<std::size_t> listxattr(const char* path, char* namebuf, std::size_t size, int options) {
  return list_impl(of_path(path, options), namebuf, size, options);
}

Result<std::size_t> fgetxattr(int fd, const char* name, void* value, std::size_t size,
                              std::uint32_t position, int options) {
  const ProcName proc(fd);
  return get_impl(of_fd(fd, proc), name, value, size, position, options);
}

Status fsetxattr(int fd, const char* name, const void* value, std::size_t size,
                 std::uint32_t position, int options) {
  const ProcName proc(fd);
  return set_impl(of_fd(fd, proc), name, value, size, position, options);
}

Status fremovexattr(int fd, const char* name, int options) {
  const ProcName proc(fd);
  return remove_impl(of_fd(fd, proc), name, options);
}

Result<std::size_t> flistxattr(int fd, char* namebuf, std::size_t size, int options) {
  const ProcName proc(fd);
  return list_impl(of_fd(fd, proc), namebuf, size, options);
}

Result<std::vector<XattrEntry>> flistxattr_values(int fd, std::size_t max_value, int options,
                                                  Stat* status, KnownOfFile known_of_file) {
  const struct ::stat* system = known_of_file.system;
  const ProcName proc(fd);
  const Obj o = of_fd(fd, proc);
  const Target& t = o.t;
  const bool show = options & XATTR_SHOWCOMPRESSION;
  // The status first: the listing's state then gives its flags and the fork's length.
  struct ::stat sys {};
  if (system != nullptr) {
    sys = *system;
  } else if (status != nullptr && ::fstat(fd, &sys) != 0) {
    return last_error();
  }
  const struct ::stat* known = status != nullptr || system != nullptr ? &sys : nullptr;
  // As list_impl lists them; each value read with the state that listing read.
  Result<std::vector<std::string>> listed;
  const std::vector<std::string>* raw = known_of_file.raw_names;
  if (raw == nullptr) {
    listed = detail::raw_names(t);
    if (!listed) return fail(listed.error());
    raw = &*listed;
  }
  auto state = detail::read_state_of_names(t, *raw);
  if (!state) return fail(state.error());
  if (status != nullptr) {
    auto made = detail::make_stat(sys, t, *state);
    if (!made) return fail(made.error());
    *status = *made;
  }
  const bool hide_compression = !show && (state->flags & UF_COMPRESSED);
  std::vector<XattrEntry> out;
  auto add_decmpfs = [&]() -> Status {
    auto v = detail::read_decmpfs(t, *state);
    if (!v) return v.error() == ENODATA ? Status{} : fail(v.error());
    XattrEntry e{XATTR_DECMPFS_NAME, v->size(), std::nullopt};
    if (v->size() <= max_value) e.value = std::move(*v);
    out.push_back(std::move(e));
    return {};
  };
  bool decmpfs_listed = false;
  if (state->header && !hide_compression) {
    if (auto r = add_decmpfs(); !r) return fail(r.error());
    decmpfs_listed = true;
  }
  const std::string_view prefix = detail::kUserPrefix;
  std::vector<std::uint8_t> buf;
  for (const std::string& n : *raw) {
    std::string_view v = n;
    if (!v.starts_with(prefix)) continue;
    v.remove_prefix(prefix.size());
    if (v.empty() || is_hidden(v) || is_fork_name(v)) continue;
    if (is_decmpfs_name(v)) {
      if (hide_compression || decmpfs_listed) continue;
      if (auto r = add_decmpfs(); !r) return fail(r.error());
      decmpfs_listed = true;
      continue;
    }
    if (buf.empty()) buf.resize(max_value + 1);
    XattrEntry e{std::string(v), 0, std::nullopt};
    const long got = detail::raw_get(t, n.c_str(), buf.data(), buf.size());
    if (got >= 0 && static_cast<std::size_t>(got) <= max_value) {
      e.length = static_cast<std::size_t>(got);
      e.value.emplace(buf.begin(), buf.begin() + got);
    } else {
      if (got < 0 && errno != ERANGE) {
        if (errno == ENODATA) continue;  // removed meanwhile
        return last_error();
      }
      const long len = detail::raw_get(t, n.c_str(), nullptr, 0);
      if (len < 0) {
        if (errno == ENODATA) continue;
        return last_error();
      }
      e.length = static_cast<std::size_t>(len);
    }
    out.push_back(std::move(e));
  }
  if (!hide_compression) {
    auto len = fork_length_of(o, *state, known);
    if (!len && len.error() != ENOATTR) return fail(len.error());
    if (len && *len > 0) {
      XattrEntry e{XATTR_RESOURCEFORK_NAME, *len, std::nullopt};
      if (*len <= max_value) {
        std::vector<std::uint8_t> value(*len);
        auto r = get_fork(o, value.data(), value.size(), 0, *state, show, known);
        if (!r) return fail(r.error());
        value.resize(*r);
        e.length = *r;
        e.value = std::move(value);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace vortle::platform
