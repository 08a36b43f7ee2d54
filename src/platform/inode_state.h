// Inside the platform layer only: the emulated macOS state kept in a Linux inode, and the moves of
// the resource fork within the file's contents. Code above the platform layer uses stat.h, xattr.h,
// flags.h and file.h instead.
//
// Layout (see file.h): user.vortle.flags holds st_flags (32-bit LE, absent = 0);
// user.vortle.rsrc holds the fork's offset F and the data fork's length D (two 64-bit LE words;
// one word means D = F). The fork runs from F to the end of the contents; bytes D..F are zero.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/stat.h"

namespace vortle::platform::detail {

inline constexpr const char* kUserPrefix = "user.";
inline constexpr const char* kFlagsAttr = "user.vortle.flags";
inline constexpr const char* kRsrcAttr = "user.vortle.rsrc";
inline constexpr const char* kDecmpfsAttr = "user.com.apple.decmpfs";
inline constexpr const char* kHiddenPrefix = "vortle.";  // the emulation's own names

// Where an attribute call goes: an open descriptor, or a path (following a final link or not).
struct Target {
  int fd = -1;
  const char* path = nullptr;
  bool follow = false;

  static Target of_fd(int fd) { return {fd, nullptr, false}; }
  static Target of_path(const char* p, bool follow) { return {-1, p, follow}; }
};

// Raw Linux attribute calls on a target; -1 with errno like the Linux calls.
long raw_get(const Target& t, const char* name, void* value, std::size_t size);
int raw_set(const Target& t, const char* name, const void* value, std::size_t size, int flags);
int raw_remove(const Target& t, const char* name);
long raw_list(const Target& t, char* buf, std::size_t size);
// The whole value of a raw attribute (retries when it changes size meanwhile).
Result<std::vector<std::uint8_t>> raw_get_all(const Target& t, const char* name);
// Every raw attribute name of the target.
Result<std::vector<std::string>> raw_names(const Target& t);

// st_flags; 0 when absent or unreadable.
std::uint32_t read_flags(const Target& t);
Status write_flags(const Target& t, std::uint32_t flags);

struct ForkPlace {
  std::uint64_t offset = 0;    // F
  std::uint64_t data_len = 0;  // D
};
Result<std::optional<ForkPlace>> read_fork_place(const Target& t);
Status write_fork_place(int fd, ForkPlace p);

// The logical size from the decmpfs header, when the attribute holds one.
std::optional<std::uint64_t> decmpfs_size(const Target& t);

// The system's view of a Linux status (st_flags, logical sizes). `t` names the same object.
Stat make_stat(const struct ::stat& st, const Target& t);

// Full positioned I/O on a descriptor (short counts only at end of file), retrying EINTR.
Result<std::size_t> pread_full(int fd, void* buf, std::size_t n, std::uint64_t off);
Status pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t off);

// Resource-fork and data-fork operations on a descriptor opened for reading and writing (reading
// alone for the reads). Each re-reads the placement, so several handles on one file agree.
Result<std::uint64_t> fork_length(int fd);  // ENOENT when there is no fork
Result<ForkPlace> create_fork(int fd);      // the existing or a new empty fork
Result<std::size_t> fork_pread(int fd, void* buf, std::size_t n, std::uint64_t off);
Result<std::size_t> fork_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off);
Status fork_truncate(int fd, std::uint64_t len);
Status drop_fork(int fd);  // the data fork alone remains; no fork is not an error

Result<std::uint64_t> data_length(int fd);
Result<std::size_t> data_pread(int fd, void* buf, std::size_t n, std::uint64_t off);
Result<std::size_t> data_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off);
Status data_truncate(int fd, std::uint64_t len);

// Drops a compressed file's form (flag, decmpfs, fork) and leaves an empty data fork.
Status drop_compressed_form(int fd);
// Turns a compressed file back into a plain one holding its original bytes, in place.
Status decompress_in_place(int fd);

}  // namespace vortle::platform::detail
