// Opening files the way the system does: `open` understands the "/..namedfork/rsrc" suffix and
// the transparently compressed files; the handle offers read/pread/write/pwrite/lseek/ftruncate/
// fstat/fchflags/close. Flags are the usual O_* names (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND, O_NOFOLLOW, O_CLOEXEC is implied).
//
// Emulation of resource forks and decmpfs on a Linux file:
// - The resource fork lives in the file's own contents, after the data fork: the hidden state
//   attribute user.vortle (state_attr.h) holds the offset F where the fork begins (a multiple of
//   the block size) and the data fork's length D <= F. The fork runs from F to the end of the
//   contents; the bytes from D to F are zero. No fork offset: no fork.
// - `open("PATH/..namedfork/rsrc", ...)` gives the fork: positioned reads and writes, ftruncate
//   sets its length, fstat reports its length as st_size. O_CREAT creates an empty fork after the
//   data fork when there is none (without O_CREAT a missing fork is ENOENT); O_TRUNC empties it.
//   A symbolic link before the suffix is followed, as for any directory component.
// - The data fork of a file with a fork: reads end at D; writes and ftruncate beyond F move the
//   fork up. Truncating the data fork to 0 moves the fork to offset 0 (a forward copy for a fork
//   of up to 1 MiB; a larger one by fallocate FALLOC_FL_COLLAPSE_RANGE where the file system
//   allows it, else a forward copy too), which is the state of every compressed file: its
//   contents are exactly its resource fork.
// - Opening a file flagged UF_COMPRESSED read-only gives a reader (decmpfs_reader.h) that decodes
//   the inline or resource-fork form chunk by chunk and yields the original bytes; a form that
//   does not decode reads as EIO. fstat of it reports the uncompressed size.
// - Opening a UF_COMPRESSED file for writing decompresses it in place first, as the kernel does
//   before the first write: the data fork then holds the original bytes and the compressed form
//   (flag, decmpfs attribute, fork) is gone. With O_TRUNC the form is simply dropped. A form that
//   does not decode fails the open with EIO and leaves the file as it was.
//
// What a handle knows of its file. A handle reads the file's emulated state (flags, the fork's
// place, the decmpfs header) once when it is opened and keeps it: its reads, writes, truncates
// and fstat use the kept state and do not read it again, so a read of a plain file is one pread
// and its fstat one fstat. A handle sees the state as it was at open plus its own changes. When
// it changes the state itself (a fork created or moved, fchflags), it reads the state afresh and
// changes only its own part, so attributes set meanwhile through the descriptor or another
// handle stay. A change of the same file's forks or flags made through another handle or path
// after this one was opened is seen by handles opened after that change, not by this one: two
// handles must not change one file's forks at once. Calls on the raw descriptor (fsetxattr,
// fchflags of native_handle()) are such changes too: this handle's fstat shows their flags or
// header only once it changes the state itself, a handle opened (or reopened) after them at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/stat.h"
#include "platform/state_attr.h"

namespace vortle::platform {

class CompressedReader;

class File {
 public:
  enum class Kind { Data, ResourceFork, Decompressed };

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring errors

  bool is_open() const { return fd_ >= 0; }
  Kind kind() const { return kind_; }
  // Whether the open found a regular file (or a regular file's fork): only such a handle keeps
  // a state.
  bool regular() const { return state_kept_; }
  // The Linux descriptor of the underlying file (for FIEMAP and the like); for a resource-fork
  // handle it is the whole file's descriptor.
  int native_handle() const { return fd_; }

  // Sequential reads and writes use and advance the handle's own position.
  Result<std::size_t> read(void* buf, std::size_t n);
  Result<std::size_t> write(const void* buf, std::size_t n);
  Result<std::size_t> pread(void* buf, std::size_t n, std::uint64_t offset);
  Result<std::size_t> pwrite(const void* buf, std::size_t n, std::uint64_t offset);
  Result<std::uint64_t> lseek(std::int64_t offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END
  Status ftruncate(std::uint64_t length);
  Result<Stat> fstat() const;
  // What fstat() answered when a regular file was opened for reading (nothing otherwise): the
  // status the open read, not asked again.
  const std::optional<Stat>& status_at_open() const { return status_at_open_; }
  // The system's own status that the same open read (the whole file's: a compressed file's
  // contents are its fork), for the steps that need the file as Linux has it.
  const std::optional<struct ::stat>& system_status_at_open() const {
    return system_status_at_open_;
  }
  // The raw names of the file's Linux attributes (the emulation's own among them) where that
  // open listed them to read the state (nothing where it did not need to).
  const std::optional<std::vector<std::string>>& names_at_open() const { return names_at_open_; }
  // The length of the file's resource fork (0: it has none), from the state the handle keeps.
  Result<std::uint64_t> resource_fork_length() const;
  Status fsync();
  Status close();

 private:
  // The length of what the handle reads: the data fork, the resource fork or the original bytes.
  Result<std::uint64_t> length() const;
  // fstat()'s answer for the system's status `st` of the descriptor.
  Result<Stat> status_of(const struct ::stat& st) const;

  friend Result<File> openat(int dirfd, const char* name, int oflag, mode_t mode);
  friend Status fchflags(File& f, std::uint32_t flags);

  int fd_ = -1;
  int oflag_ = 0;
  Kind kind_ = Kind::Data;
  std::uint64_t pos_ = 0;
  std::unique_ptr<CompressedReader> reader_;
  // The state read at open (regular files and forks only; for anything else it is read when
  // asked, as a folder's flags are).
  detail::State state_;
  bool state_kept_ = false;
  std::optional<Stat> status_at_open_;
  std::optional<struct ::stat> system_status_at_open_;
  std::optional<std::vector<std::string>> names_at_open_;
};

// `open(2)` of the system. mode is used with O_CREAT.
Result<File> open(const char* path, int oflag, mode_t mode = 0);
// `openat(2)`: `name` in the folder open at `dirfd` (AT_FDCWD: the working folder), with the
// semantics of open, the "/..namedfork/rsrc" suffix included.
Result<File> openat(int dirfd, const char* name, int oflag, mode_t mode = 0);
// A handle of the file open at `fd` (a Linux descriptor of the whole file, such as
// native_handle()) through a new descriptor of its own, so that a caller holding a raw
// descriptor can read the file's logical bytes (a compressed file's original ones). Read-only:
// EINVAL for any other access mode or for O_CREAT, O_TRUNC, O_EXCL, O_APPEND.
Result<File> reopen(int fd, int oflag);

// Replaces the file's flags (see flags.h).
Status fchflags(File& f, std::uint32_t flags);

// The "/..namedfork/rsrc" suffix: whether a path names a resource fork, and the file it belongs to.
inline constexpr const char* kNamedForkSuffix = "/..namedfork/rsrc";
bool is_resource_fork_path(const char* path);

}  // namespace vortle::platform
