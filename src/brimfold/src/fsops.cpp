/*
 * Wraps the system calls the engine makes on files, folders and extended attributes, so that a
 * failure comes back as an I/O error value. A path is normally passed through c_path before it
 * reaches the system. The path and descriptor versions of an attribute read differ only in the
 * platform call: they share one helper that asks for the size and then the value, and one pair
 * that builds and decodes getattrlist queries. The path and UTF-8 helpers work on strings alone.
 * The only state kept between calls is the test hook of swap_paths, guarded by a mutex.
 */
#include "brimfold/src/fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/attrlist.h"
#include "platform/entropy.h"
#include "platform/flags.h"
#include "platform/flush.h"
#include "platform/rename.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

// Held only while the hook is copied or replaced, not while it runs.
std::mutex swap_hook_mutex;
std::function<int(const std::string&, const std::string&)> swap_hook;

}  // namespace

// The pointer borrows the string's own buffer, so `path` must outlive it and stay unchanged.
// Without the check the system would stop reading at the NUL: a name of "a", NUL, "b" would act on
// the file "a".
IoResult<const char*> c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError::message(IoErrorKind::InvalidInput, "path contains a NUL byte"));
  return path.c_str();
}

// Describes a symbolic link itself; stat_path is the one that follows it to its target.
IoResult<platform::Stat> lstat_path(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  auto st = platform::lstat(*p);
  if (!st) return os_err(st.error());
  return *st;
}

IoResult<SystemStat> sys_lstat(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  SystemStat st{};
  if (::lstat(*p, &st) != 0) return os_err(errno);
  return st;
}

IoResult<platform::Stat> fstat_fd(int fd) {
  auto st = platform::fstat(fd);
  if (!st) return os_err(st.error());
  return *st;
}

IoResult<platform::Stat> fstat_fd(int fd, SystemStat& system) {
  auto st = platform::fstat(fd, system);
  if (!st) return os_err(st.error());
  return *st;
}

IoResult<platform::Stat> stat_path(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  auto st = platform::stat(*p);
  if (!st) return os_err(st.error());
  return *st;
}

// Unless the caller put O_NONBLOCK in `oflag`, only a regular file is accepted: a folder, FIFO or
// device is refused with InvalidInput after the open. With the flag, whatever was opened is handed
// back.
IoResult<platform::File> open_path(const std::string& path, int oflag, mode_t mode) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  // Opened without blocking, so that a FIFO swapped in for a file cannot hold the thread in the
  // open; a caller that asked for that itself judges what it opened.
  auto f = platform::open(*p, oflag | O_NONBLOCK, mode);
  if (!f) return os_err(f.error());
  // A regular file's reads and writes never wait whatever the flag says, so it stays set.
  if ((oflag & O_NONBLOCK) == 0 && !f->regular())
    return std::unexpected(IoError::message(IoErrorKind::InvalidInput, "not a regular file"));
  return std::move(*f);
}

IoResult<void> swap_paths(const std::string& a, const std::string& b) {
  auto pa = c_path(a);
  if (!pa) return std::unexpected(pa.error());
  auto pb = c_path(b);
  if (!pb) return std::unexpected(pb.error());
  std::function<int(const std::string&, const std::string&)> hook;
  {
    // The copy lets the hook run after the lock is dropped, so a hook may itself call swap_paths
    // or replace the hook without deadlocking on this mutex.
    std::lock_guard lock(swap_hook_mutex);
    hook = swap_hook;
  }
  if (hook) {
    const int e = hook(a, b);
    if (e > 0) return os_err(e);
    if (e < 0) return {};
  }
  auto r = platform::renamex_np(*pa, *pb, platform::RENAME_SWAP);
  if (!r) return os_err(r.error());
  return {};
}

IoResult<void> rename_path(const std::string& a, const std::string& b) {
  auto pa = c_path(a);
  if (!pa) return std::unexpected(pa.error());
  auto pb = c_path(b);
  if (!pb) return std::unexpected(pb.error());
  if (::rename(*pa, *pb) != 0) return os_err(errno);
  return {};
}

namespace {

IoResult<void> flush_folder_itself(const std::string& path, int folder_fd) {
  int fd = folder_fd;
  int opened = -1;
  if (fd >= 0) {
    // A pinned folder may be held as a path-only descriptor, which cannot be flushed: the folder
    // it names is opened through it.
    opened = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return std::unexpected(IoError::from_errno(errno));
    fd = opened;
  } else {
    auto parent = parent_of(path);
    if (!parent)
      return std::unexpected(IoError::message(IoErrorKind::InvalidInput, "no parent folder"));
    // parent_of answers "" for a bare name such as "a.txt". Opening "" would fail, so the current
    // folder is named as ".".
    const std::string folder = parent->empty() ? std::string(".") : *parent;
    opened = ::openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return std::unexpected(IoError::from_errno(errno));
    fd = opened;
  }
  // `r` carries its own error number, so closing before looking at it loses nothing. Only the
  // descriptor opened here is closed; `folder_fd` stays the caller's.
  auto r = platform::full_fsync(fd);
  if (opened >= 0) ::close(opened);
  if (!r) return std::unexpected(IoError::from_errno(r.error()));
  return {};
}

}  // namespace

// Only a permission failure takes the volume route, and only with a file descriptor at hand; other
// errors come back as they are. The test needs flush_folder_itself to keep the errno in its error.
IoResult<void> flush_folder_of(const std::string& path, int folder_fd, int file_fd) {
  auto r = flush_folder_itself(path, folder_fd);
  if (!r && r.error().raw_os_error() == EACCES && file_fd >= 0) {
    if (auto v = platform::sync_volume(file_fd); !v)
      return std::unexpected(IoError::from_errno(v.error()));
    return {};
  }
  return r;
}

IoResult<void> unlink_path(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::unlink(*p) != 0) return os_err(errno);
  return {};
}

IoResult<void> clear_compressed_flag(const std::string& path) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  // chflags replaces the whole set of flags, so the present ones are read first and written back
  // with one bit cleared. lstat_path has already refused a path holding a NUL.
  auto r = platform::chflags(path.c_str(), st->st_flags & ~platform::UF_COMPRESSED);
  if (!r) return os_err(r.error());
  return {};
}

IoResult<void> remove_xattr(const std::string& path, const char* name) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  auto r = platform::removexattr(*p, name, platform::XATTR_NOFOLLOW);
  if (!r) return os_err(r.error());
  return {};
}

namespace {

constexpr int kShowAll = platform::XATTR_NOFOLLOW | platform::XATTR_SHOWCOMPRESSION;

// An attribute's whole value through `get` (the path's or the descriptor's getxattr).
template <class Get>
IoResult<std::vector<std::uint8_t>> whole_value(const Get& get) {
  // The first call, with no buffer, answers only the size. An empty attribute ends there, as a
  // second call with size 0 would again ask for the length.
  auto size = get(nullptr, 0);
  if (!size) return os_err(size.error());
  std::vector<std::uint8_t> value(*size);
  if (*size == 0) return value;
  auto got = get(value.data(), value.size());
  if (!got) return os_err(got.error());
  // The value may have shrunk between the two calls: 20 bytes announced and 16 read leave a vector
  // of 16. The minimum keeps a larger answer from padding the value with zeros.
  value.resize(std::min(*got, value.size()));
  return value;
}

// The answer of getattrlist for one extended-common fork attribute, from the filled buffer.
IoResult<std::optional<std::uint64_t>> cmnext_answer(const platform::Status& r,
                                                     const std::uint8_t* buf, std::uint32_t bit) {
  if (!r) {
    // These two errors mean that the attribute is not supported, which counts as absent rather
    // than as a failure.
    if (r.error() == EINVAL || r.error() == ENOTSUP) return std::optional<std::uint64_t>{};
    return os_err(r.error());
  }
  platform::attribute_set_t returned;
  // The buffer holds a 4-byte total length, the 20-byte set of returned attributes and then the
  // 8-byte value, so the value starts at 4 + 20 = 24 and the callers' 32 bytes are just enough.
  std::memcpy(&returned, buf + 4, sizeof returned);
  // Without this test an attribute the system left out would read as a real value of 0, because
  // the callers zero the buffer.
  if ((returned.forkattr & bit) == 0) return std::optional<std::uint64_t>{};
  std::uint64_t value;
  std::memcpy(&value, buf + 24, sizeof value);
  return std::optional<std::uint64_t>{value};
}

// The returned-attributes set has to be requested, since cmnext_answer relies on it. `bit` goes
// into forkattr because FSOPT_ATTR_CMN_EXTENDED, which both callers pass, makes that field select
// extended common attributes.
platform::attrlist cmnext_list(std::uint32_t bit) {
  platform::attrlist list;
  list.bitmapcount = platform::ATTR_BIT_MAP_COUNT;
  list.commonattr = platform::ATTR_CMN_RETURNED_ATTRS;
  list.forkattr = bit;
  return list;
}

}  // namespace

IoResult<std::vector<std::uint8_t>> read_xattr(const std::string& path, const char* name) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  return whole_value(
      [&](void* v, std::size_t n) { return platform::getxattr(*p, name, v, n, 0, kShowAll); });
}

// XATTR_NOFOLLOW has no place here: the descriptor already names the file, so no link is resolved.
IoResult<std::vector<std::uint8_t>> read_xattr_fd(int fd, const char* name) {
  return whole_value([&](void* v, std::size_t n) {
    return platform::fgetxattr(fd, name, v, n, 0, platform::XATTR_SHOWCOMPRESSION);
  });
}

IoResult<std::uint64_t> xattr_length(const std::string& path, const char* name) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  auto size = platform::getxattr(*p, name, nullptr, 0, 0, kShowAll);
  if (!size) return os_err(size.error());
  return static_cast<std::uint64_t>(*size);
}

IoResult<std::uint64_t> xattr_length_fd(int fd, const char* name) {
  auto size = platform::fgetxattr(fd, name, nullptr, 0, 0, platform::XATTR_SHOWCOMPRESSION);
  if (!size) return os_err(size.error());
  return static_cast<std::uint64_t>(*size);
}

IoResult<std::optional<std::uint64_t>> read_cmnext_attr(const std::string& path,
                                                        std::uint32_t bit) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  alignas(8) std::uint8_t buf[32] = {};
  auto r = platform::getattrlist(*p, cmnext_list(bit), buf, sizeof buf,
                                 platform::FSOPT_NOFOLLOW | platform::FSOPT_ATTR_CMN_EXTENDED);
  return cmnext_answer(r, buf, bit);
}

IoResult<std::optional<std::uint64_t>> read_cmnext_attr_fd(const platform::File& f,
                                                           std::uint32_t bit) {
  alignas(8) std::uint8_t buf[32] = {};
  auto r = platform::fgetattrlist(f, cmnext_list(bit), buf, sizeof buf,
                                  platform::FSOPT_ATTR_CMN_EXTENDED);
  return cmnext_answer(r, buf, bit);
}

// The parameters take the access time first, the buffer the modification time. Both are plain
// timespecs, so a mix-up would store each in the other's place without an error.
IoResult<void> set_file_times(platform::File& file, const timespec& atime, const timespec& mtime) {
  platform::attrlist list;
  list.bitmapcount = platform::ATTR_BIT_MAP_COUNT;
  list.commonattr = platform::ATTR_CMN_MODTIME | platform::ATTR_CMN_ACCTIME;
  const timespec times[2] = {mtime, atime};  // in bit order: modification first
  auto r = platform::fsetattrlist(file, list, times, sizeof times, 0);
  if (!r) return os_err(r.error());
  return {};
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a/./b//c" gives "a/b". A ".."
// is kept as an ordinary component, so "a/.." gives "a".
std::optional<std::string> parent_of(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty() && name != ".") parts.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;  // "/", "" or only separators and dots
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // An absolute parent already begins with "/", so a separator is added only from the second
    // component on.
    if (i > 0) parent += '/';
    parent.append(parts[i]);
  }
  return parent;
}

// An empty `dir` gives the bare name, and a trailing slash is not doubled: "/" and "a" make "/a".
// This fits the "" and "/" that parent_of can answer.
std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while text is
  // left.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min, cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto d = static_cast<unsigned char>(s[i]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130 and ends at 8364,
    // which is U+20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  // `min` rejects overlong forms, such as C0 80 for 0. Values past U+10FFFF and the surrogates
  // D800 to DFFF are not valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the maximal prefix of an invalid sequence that a decoder would consume as one
// replacement: the lead byte plus the continuation bytes that could still have completed it.
std::size_t invalid_prefix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  // Only the second byte can have a narrower range than 80 to BF. The limits for E0 and F0 shut
  // out overlong forms, for ED the surrogates, and for F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    const auto d = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  // At least 1, so lossy_utf8 advances on every pass. E2 82 41 gives 2, which leaves the "A" to be
  // decoded; ED A0 80 gives 1, and its three bytes end up as three replacements.
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence(text);
    if (n != 0) {
      out.append(text.substr(0, n));
    } else {
      n = invalid_prefix(text);
      // The replacement is three bytes long, so the result can outgrow the reserved size: "a", FF,
      // "b" turns from 3 bytes into 5.
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string random_uuid() {
  auto uuid = platform::random_uuid();
  if (!uuid) {
    std::fputs("the system's random source failed\n", stderr);
    std::abort();
  }
  return *std::move(uuid);
}

void set_swap_hook_for_testing(
    std::function<int(const std::string& a, const std::string& b)> hook) {
  // A swap that has already copied the old hook still runs it; later swaps see the new one.
  std::lock_guard lock(swap_hook_mutex);
  swap_hook = std::move(hook);
}

}  // namespace vortle::brimfold
