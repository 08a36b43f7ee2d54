// Flushing to stable storage.
//
// Real equivalents: `fcntl(fd, F_FULLFSYNC)` is fsync(2), which on Linux writes the file's data,
// its metadata and its extended attributes (the emulated forks and state live in the same inode)
// and flushes the drive's cache; a folder's descriptor flushes its entries. Starting writeback
// early is sync_file_range(SYNC_FILE_RANGE_WRITE), which macOS lacks (there it does nothing).
#pragma once

#include "platform/result.h"

namespace vortle::platform {

// `fcntl(fd, F_FULLFSYNC)`: everything written to the file (or folder) open at `fd` is on the
// disk when it answers success. Interrupted calls are repeated.
Status full_fsync(int fd);

// `fcntl(fd, F_BARRIERFSYNC)`: everything written to the file open at `fd` reaches the disk
// before anything written to its volume after this answers (a rename of it above all), without
// waiting for the drive's cache to be flushed. On Linux: where the file system commits its journal
// in order and flushes the drive before each commit (ext4 with its journal, XFS), it is enough that
// the file's data has been written to the device; its metadata is in the journal ahead of whatever
// comes later. Elsewhere (no such journal: an ext4 made without one, ext2; btrfs, whose file
// extents are recorded after the write-out ends; a kind not known) it is a full fsync.
Status barrier_fsync(int fd);

// Everything written to the volume that holds the file open at `fd` is on the disk when it
// answers success (syncfs(2)): for a folder the caller may write to but cannot open.
Status sync_volume(int fd);

// Starts writing the file's dirty data without waiting for it, so that a later full_fsync waits
// for less. Advisory: what it cannot start, full_fsync still writes, so it answers nothing.
void start_writeback(int fd);

}  // namespace vortle::platform
