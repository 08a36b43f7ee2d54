// Holding a file against writers for the moments in which it is replaced.
//
// Real equivalent on Linux: a read lease (fcntl F_SETLEASE F_RDLCK) on a descriptor opened
// read-only. The kernel grants it only while no process of any user has the file open for
// writing or mapped shared and writable, whatever this process can see of the others in /proc.
// While it is held, an open for writing or a truncate of the file by anyone blocks in the kernel
// until the hold is released (or the kernel's lease-break time, /proc/sys/fs/lease-break-time,
// runs out), and the holder sees the pending break.
//
// The break signal. The kernel tells a lease holder by a signal, SIGIO unless told otherwise,
// whose default action ends the process. Every hold asks for SIGURG instead (F_SETSIG, set
// before the lease is taken), a signal whose default action is to ignore it: the kernel drops it
// as it is sent, so no handler runs, no system call of another thread is interrupted, nothing is
// inherited by programs started later, and every program that takes holds (the window, vtool,
// the daemon, the --scan and --helper command lines) is covered without any set-up of its own.
// (An RT signal with a handler would fall back to SIGIO whenever the kernel's signal queue is
// full.) The break is read back with F_GETLEASE. A program that installs its own SIGURG handler
// sees a call of it when a writer knocks.
//
// A lease belongs to the open file description, so any descriptor of this process opened for
// writing also blocks while the hold lasts: the holder must not open the file for writing
// itself. Releasing closes the descriptor, which drops the lease; a child process forked while
// the hold lasts shares the description until it executes a program (the descriptor is
// close-on-exec) or ends, and the lease lasts as long. A hold taken on a caller's descriptor
// (take_fd) drops the lease explicitly instead and leaves the caller's descriptor open.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vortle::platform {

enum class HoldAnswer {
  Held,         // no writer: writers that come now block until the release
  InUse,        // a process holds the file open for writing or mapped shared and writable
  Unavailable,  // the system cannot hold this file (no leases on its file system, leases turned
                // off, neither its owner nor allowed to lease others' files, not a regular file,
                // cannot be opened)
};

class FileHold {
 public:
  FileHold() = default;
  // Takes the hold on the file at `path`; a final symbolic link is not followed. Never blocks.
  static FileHold take(const char* path);
  // Takes the hold on the open file description of `fd`, a descriptor the caller opened
  // read-only and goes on reading through (EBADF, Unavailable, for any other). The hold works on
  // that descriptor itself, which the caller keeps open until the hold is released or gone:
  // release() drops the lease and leaves the descriptor open. The same answers and break signal
  // as take(path). While the hold lasts, the caller must not change the description's signal
  // settings (F_SETSIG, F_SETOWN).
  static FileHold take_fd(int fd);
  // The same on a descriptor the caller opened itself, read-only, on the regular file `device`,
  // `inode` (st_dev and st_ino as stat.h reports them): what it knows is not asked again.
  static FileHold take_own_fd(int fd, std::int64_t device, std::uint64_t inode);

  FileHold(FileHold&& o) noexcept;
  FileHold& operator=(FileHold&& o) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold() { release(); }

  HoldAnswer answer() const { return answer_; }
  bool held() const { return fd_ >= 0; }
  // The system error behind InUse or Unavailable (0 for a test hook).
  int error() const { return error_; }
  // The file held (st_dev as stat.h reports it, and st_ino); 0 when nothing is held.
  std::int64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  // Whether a writer came for the file since it was taken: a break is pending (or the kernel's
  // break time ran out and took the lease), or a process holds it open for writing now, such as
  // a writer on its way into the blocking open. False when nothing is held.
  bool broken() const;

  // Lets blocked writers go on. Idempotent.
  void release();

 private:
  // Sets the lease on fd (ours, already checked to be a regular file open read-only).
  static FileHold lease(int fd, std::int64_t device, std::uint64_t inode, bool shared);

  int fd_ = -1;
  bool shared_ = false;  // fd_ is the caller's descriptor: released, not closed
  HoldAnswer answer_ = HoldAnswer::Unavailable;
  int error_ = 0;
  std::int64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// For tests only: every later take answers Unavailable (as on a file system without leases),
// so that the callers' fallbacks can be exercised.
void set_file_holds_unavailable_for_testing(bool unavailable);

}  // namespace vortle::platform
