#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/decmpfs_reader.h"
#include "platform/descriptor_name.h"
#include "platform/inode_state.h"

namespace vortle::platform {

namespace {

bool wants_write(int oflag) { return (oflag & O_ACCMODE) != O_RDONLY; }
bool wants_read(int oflag) { return (oflag & O_ACCMODE) != O_WRONLY; }

// Opens for reading and writing where the caller may, so that moving a fork (which reads) works
// on a handle opened write-only; the handle itself still refuses what the caller did not ask.
// Every open here passes O_NOCTTY: a terminal swapped in for a file must never become the
// process's controlling terminal (whose hang-up would end it).
int open_rw_if_possible(int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_WRONLY) {
    const int fd = ::openat(dirfd, path, (flags & ~O_ACCMODE) | O_RDWR, mode);
    if (fd >= 0 || errno != EACCES) return fd;
  }
  return ::openat(dirfd, path, flags, mode);
}

}  // namespace

bool is_resource_fork_path(const char* path) {
  const std::size_t n = std::strlen(path), s = std::strlen(kNamedForkSuffix);
  return n > s && std::memcmp(path + n - s, kNamedForkSuffix, s) == 0;
}

File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      oflag_(o.oflag_),
      kind_(o.kind_),
      pos_(o.pos_),
      reader_(std::move(o.reader_)),
      state_(std::move(o.state_)),
      state_kept_(o.state_kept_),
      status_at_open_(std::move(o.status_at_open_)),
      system_status_at_open_(std::move(o.system_status_at_open_)),
      names_at_open_(std::move(o.names_at_open_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    oflag_ = o.oflag_;
    kind_ = o.kind_;
    pos_ = o.pos_;
    reader_ = std::move(o.reader_);
    state_ = std::move(o.state_);
    state_kept_ = o.state_kept_;
    status_at_open_ = std::move(o.status_at_open_);
    system_status_at_open_ = std::move(o.system_status_at_open_);
    names_at_open_ = std::move(o.names_at_open_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::close() {
  if (fd_ < 0) return fail(EBADF);
  reader_.reset();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

Result<std::size_t> File::pread(void* buf, std::size_t n, std::uint64_t offset) {
  if (fd_ < 0 || !wants_read(oflag_)) return fail(EBADF);
  switch (kind_) {
    case Kind::Decompressed:
      return reader_->pread(buf, n, offset);
    case Kind::ResourceFork:
      return detail::fork_pread(fd_, state_, buf, n, offset);
    case Kind::Data:
      break;
  }
  if (!state_kept_) return detail::data_pread(fd_, buf, n, offset);
  return detail::data_pread(fd_, state_, buf, n, offset);
}

Result<std::size_t> File::pwrite(const void* buf, std::size_t n, std::uint64_t offset) {
  if (fd_ < 0 || !wants_write(oflag_) || kind_ == Kind::Decompressed) return fail(EBADF);
  if (kind_ == Kind::ResourceFork) return detail::fork_pwrite(fd_, state_, buf, n, offset);
  if (!state_kept_) return detail::data_pwrite(fd_, buf, n, offset);
  return detail::data_pwrite(fd_, state_, buf, n, offset);
}

Result<std::size_t> File::read(void* buf, std::size_t n) {
  auto r = pread(buf, n, pos_);
  if (r) pos_ += *r;
  return r;
}

Result<std::size_t> File::write(const void* buf, std::size_t n) {
  if (oflag_ & O_APPEND) {
    auto end = lseek(0, SEEK_END);
    if (!end) return fail(end.error());
  }
  auto r = pwrite(buf, n, pos_);
  if (r) pos_ += *r;
  return r;
}

Result<std::uint64_t> File::lseek(std::int64_t offset, int whence) {
  if (fd_ < 0) return fail(EBADF);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<std::int64_t>(pos_);
  } else if (whence == SEEK_END) {
    auto end = length();
    if (!end) return fail(end.error());
    base = static_cast<std::int64_t>(*end);
  } else if (whence != SEEK_SET) {
    return fail(EINVAL);
  }
  if (base + offset < 0) return fail(EINVAL);
  pos_ = static_cast<std::uint64_t>(base + offset);
  return pos_;
}

Status File::ftruncate(std::uint64_t length) {
  if (fd_ < 0 || !wants_write(oflag_) || kind_ == Kind::Decompressed) return fail(EBADF);
  if (kind_ == Kind::ResourceFork) return detail::fork_truncate(fd_, state_, length);
  if (!state_kept_) return detail::data_truncate(fd_, length);
  return detail::data_truncate(fd_, state_, length);
}

Result<std::uint64_t> File::length() const {
  switch (kind_) {
    case Kind::Decompressed:
      return reader_->size();
    case Kind::ResourceFork: {
      auto len = detail::fork_length(fd_, state_);
      if (!len && len.error() == ENOENT) return std::uint64_t{0};
      return len;
    }
    case Kind::Data:
      break;
  }
  if (!state_kept_) {
    auto st = fstat();
    if (!st) return fail(st.error());
    return static_cast<std::uint64_t>(st->st_size);
  }
  return detail::data_length(fd_, state_);
}

Result<Stat> File::fstat() const {
  if (fd_ < 0) return fail(EBADF);
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return status_of(st);
}

Result<Stat> File::status_of(const struct ::stat& st) const {
  if (!state_kept_) return detail::make_stat(st, detail::Target::of_fd(fd_));
  switch (kind_) {
    case Kind::Decompressed: {
      Stat s = detail::stat_fields(st, state_.flags);
      s.st_size = static_cast<std::int64_t>(reader_->size());
      return s;
    }
    case Kind::ResourceFork: {
      Stat s = detail::stat_fields(st, state_.flags);
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::uint64_t f = state_.fork ? state_.fork->offset : size;
      s.st_size = static_cast<std::int64_t>(size > f ? size - f : 0);
      return s;
    }
    case Kind::Data:
      break;
  }
  return detail::make_stat(st, detail::Target::of_fd(fd_), state_);
}

Result<std::uint64_t> File::resource_fork_length() const {
  if (fd_ < 0) return fail(EBADF);
  auto len = state_kept_ ? detail::fork_length(fd_, state_) : detail::fork_length(fd_);
  if (!len && len.error() == ENOENT) return std::uint64_t{0};
  return len;
}

Status File::fsync() {
  if (fd_ < 0) return fail(EBADF);
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

Status fchflags(File& f, std::uint32_t flags) {
  if (f.fd_ < 0) return fail(EBADF);
  if (!f.state_kept_) return detail::write_flags(detail::Target::of_fd(f.fd_), flags);
  return detail::write_flags(detail::Target::of_fd(f.fd_), f.state_, flags);
}

Result<File> open(const char* path, int oflag, mode_t mode) {
  return openat(AT_FDCWD, path, oflag, mode);
}

Result<File> openat(int dirfd, const char* name, int oflag, mode_t mode) {
  File f;
  f.oflag_ = oflag;
  const bool write = wants_write(oflag);
  const bool truncate = (oflag & O_TRUNC) && write;
  // The state is read once; the steps of the open itself change it without reading it again.
  auto with_fresh_state = [&f, write](const struct ::stat& st, auto steps) -> Result<File> {
    auto state =
        detail::read_state(detail::Target::of_fd(f.fd_), detail::guess_state(st), f.names_at_open_);
    if (!state) return fail(state.error());
    f.state_ = std::move(*state);
    f.state_kept_ = true;
    f.state_.fresh = true;
    const Status done = steps();
    f.state_.fresh = false;
    if (write) f.names_at_open_.reset();  // its own steps may have changed them
    if (!done) return fail(done.error());
    return std::move(f);
  };

  if (is_resource_fork_path(name)) {
    const std::string base(name, std::strlen(name) - std::strlen(kNamedForkSuffix));
    // Without blocking, and judged by what was opened: a FIFO at the name must not hold the
    // thread in the open, and a file put there after a look by name is not the one looked at.
    const int fd = open_rw_if_possible(dirfd, base.c_str(),
                                       (oflag & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return last_error();
    f.fd_ = fd;
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
    f.kind_ = File::Kind::ResourceFork;
    return with_fresh_state(st, [&]() -> Status {
      const bool exists = f.state_.fork.has_value();
      if (exists && (oflag & O_CREAT) && (oflag & O_EXCL)) return fail(EEXIST);
      if (!exists) {
        if (!(oflag & O_CREAT)) return fail(ENOENT);
        if (!write) return fail(EBADF);
        if (auto p = detail::create_fork(fd, f.state_, st); !p) return fail(p.error());
      }
      // A fork made just now is empty already.
      if (truncate && exists) return detail::fork_truncate(fd, f.state_, 0);
      return {};
    });
  }

  // O_TRUNC and O_APPEND are the data fork's business, not the whole contents'.
  const int sys_flags = (oflag & ~(O_TRUNC | O_APPEND)) | O_CLOEXEC | O_NOCTTY;
  const int fd = open_rw_if_possible(dirfd, name, sys_flags, mode);
  if (fd < 0) return last_error();
  f.fd_ = fd;
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return f;
  // A state that cannot be read fails the open: taken as "plain", a compressed file would read
  // as its empty data fork.
  auto opened = with_fresh_state(st, [&]() -> Status {
    if (f.state_.flags & UF_COMPRESSED) {
      if (!write) {
        auto r = CompressedReader::open(fd, st, f.state_);
        if (!r) return fail(r.error());
        f.reader_ = std::move(*r);
        f.kind_ = File::Kind::Decompressed;
        return {};
      }
      // Written to, a compressed file becomes a plain one first, as on the system.
      return truncate ? detail::drop_compressed_form(fd, f.state_)
                      : detail::decompress_in_place(fd, f.state_);
    }
    if (truncate) return detail::data_truncate(fd, f.state_, 0);
    return {};
  });
  // Opened for reading, the file is as the status read at the open says.
  if (opened && !write) {
    auto status = opened->status_of(st);
    if (!status) return fail(status.error());
    opened->status_at_open_ = *status;
    opened->system_status_at_open_ = st;
  }
  return opened;
}

Result<File> reopen(int fd, int oflag) {
  if ((oflag & O_ACCMODE) != O_RDONLY || (oflag & (O_CREAT | O_TRUNC | O_EXCL | O_APPEND)))
    return fail(EINVAL);
  if (fd < 0) return fail(EBADF);
  // The descriptor's own entry names the very file it has open, wherever it now is (renamed,
  // swapped or unlinked); the final link of that name is the one followed.
  auto f = openat(AT_FDCWD, DescriptorName(fd).c_str(), oflag & ~O_NOFOLLOW, 0);
  if (!f && f.error() == ENOENT) return fail(EBADF);  // no such descriptor
  return f;
}

}  // namespace vortle::platform
