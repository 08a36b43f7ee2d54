// Inside the platform layer only: the emulated macOS state kept in a Linux inode (state_attr.h
// says where), and the moves of the resource fork within the file's contents. Code above the
// platform layer uses stat.h, xattr.h, flags.h and file.h instead.
//
// The fork runs from its offset F to the end of the contents; the data fork is the first D
// bytes; bytes D..F are zero.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/stat.h"
#include "platform/state_attr.h"

namespace vortle::platform::detail {

// The system's view of a Linux status (st_flags, logical sizes). `t` names the same object. A
// state that cannot be read fails the status: a compressed file is never shown as a plain one.
Result<Stat> make_stat(const struct ::stat& st, const Target& t);
// The same from an already read state.
Result<Stat> make_stat(const struct ::stat& st, const Target& t, const State& s);
// The Linux fields under the system's names, with `flags` (none for a link) and the Linux size.
Stat stat_fields(const struct ::stat& st, std::uint32_t flags);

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

// The same on a state the caller read once and keeps (a handle's): none of these reads the state
// again, and each that changes it updates `s` as it writes it. The caller sees the file as it
// was when `s` was read plus its own changes; a change made since through another descriptor is
// not seen, and one made here overwrites it. A plain read or write is one system call; the
// fork's length costs one fstat.
Result<std::uint64_t> fork_length(int fd, const State& s);
Result<ForkPlace> create_fork(int fd, State& s);
// The same where the file's status `st` was read through fd just now.
Result<ForkPlace> create_fork(int fd, State& s, const struct ::stat& st);
Result<std::size_t> fork_pread(int fd, const State& s, void* buf, std::size_t n, std::uint64_t off);
Result<std::size_t> fork_pwrite(int fd, State& s, const void* buf, std::size_t n,
                                std::uint64_t off);
Status fork_truncate(int fd, State& s, std::uint64_t len);
Status drop_fork(int fd, State& s);

Result<std::uint64_t> data_length(int fd, const State& s);
Result<std::size_t> data_pread(int fd, const State& s, void* buf, std::size_t n, std::uint64_t off);
Result<std::size_t> data_pwrite(int fd, State& s, const void* buf, std::size_t n,
                                std::uint64_t off);
Status data_truncate(int fd, State& s, std::uint64_t len);

Status drop_compressed_form(int fd, State& s);
Status decompress_in_place(int fd, State& s);

}  // namespace vortle::platform::detail
