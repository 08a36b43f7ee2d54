// Process information: which files other processes hold open or have mapped.
//
// Real equivalent on Linux. The calls keep the shape of the system's process-information
// interface (list every process id, list one process's descriptors, describe one descriptor,
// describe the memory region at or after an address) and fill the same records, read from /proc:
//   - process ids: the numeric entries of /proc;
//   - descriptors: /proc/PID/fd; a descriptor whose target is a file-system object is a vnode;
//   - a vnode descriptor's open flags: the "flags:" line of /proc/PID/fdinfo/FD (O_WRONLY or
//     O_RDWR give FWRITE), its device and inode: stat of /proc/PID/fd/FD;
//   - memory regions: the lines of /proc/PID/maps (protection, shared or private, the device
//     and inode of the mapped file).
// Device numbers are reported as dev32 of the Linux number, the low 32 bits of what stat.h reports
// in st_dev, so the identities compare with lstat's (narrowed the same way).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vortle::platform {

// The 32-bit device number the platform reports in st_dev for a Linux dev_t.
int32_t dev32(uint64_t linux_dev);

inline constexpr int PROC_PIDLISTFDS = 1;
inline constexpr int PROC_PIDREGIONPATHINFO = 8;
inline constexpr int PROC_PIDREGIONPATHINFO2 = 22;
inline constexpr int PROC_PIDFDVNODEINFO = 1;
inline constexpr uint32_t PROX_FDTYPE_VNODE = 1;
inline constexpr uint32_t PROX_FDTYPE_OTHER = 0x7f;  // sockets, pipes, anonymous objects
inline constexpr uint32_t FWRITE = 0x2;
inline constexpr int VM_PROT_READ = 1;
inline constexpr int VM_PROT_WRITE = 2;
inline constexpr int VM_PROT_EXECUTE = 4;
inline constexpr uint32_t VM_INHERIT_SHARE = 0;
inline constexpr uint32_t VM_INHERIT_COPY = 1;

struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};
static_assert(sizeof(proc_fdinfo) == 8);

struct vinfo_stat {
  uint32_t vst_dev_pad_;  // keeps the record's size; unused
  int32_t vst_dev;
  uint64_t vst_ino;
};

struct vnode_fdinfo {
  uint32_t fi_openflags;
  uint32_t fi_status;
  int64_t fi_offset;
  vinfo_stat vi_stat;
  uint8_t reserved_[176 - 32];
};
static_assert(sizeof(vnode_fdinfo) == 176);

struct proc_regionwithpathinfo {
  uint32_t pri_protection;
  uint32_t pri_max_protection;
  uint32_t pri_inheritance;
  uint32_t pri_flags;
  uint64_t pri_address;
  uint64_t pri_size;
  vinfo_stat vi_stat;
  char path[1024];
  uint8_t reserved_[1272 - 48 - 1024];
};
static_assert(sizeof(proc_regionwithpathinfo) == 1272);

// With a null buffer: the number of processes. Otherwise fills up to bufsize/sizeof(pid_t) ids
// and answers how many it wrote. -1 with errno on failure.
int proc_listallpids(pid_t* buffer, int bufsize);

// PROC_PIDLISTFDS (arg unused): with a null buffer the byte size of the descriptor list, else
// fills proc_fdinfo entries and answers the bytes written.
// PROC_PIDREGIONPATHINFO / PROC_PIDREGIONPATHINFO2 (arg: an address): fills one
// proc_regionwithpathinfo for the region containing arg or the first one above it and answers
// its size; 0 when no region lies at or above arg.
// 0 with errno when the process cannot be inspected.
int proc_pidinfo(pid_t pid, int flavor, uint64_t arg, void* buffer, int buffersize);

// PROC_PIDFDVNODEINFO: fills a vnode_fdinfo for descriptor fd and answers its size, 0 with
// errno when the descriptor is gone or is not a file-system object.
int proc_pidfdinfo(pid_t pid, int fd, int flavor, void* buffer, int buffersize);

// Runs `fn` with the identity of the process, that of its main thread, so that the calls above
// see every process it may inspect. On a thread that has an identity of its own (a helper
// thread acting for a caller, platform/thread_identity.h) the calls above would see only the
// caller's processes: `fn` then runs on a thread of its own that takes the process's user ids,
// group ids and group list first (a thread starts with the identity of the thread that started
// it, so it has to take it itself), and the call waits for it. Where that identity cannot be
// taken, `fn` runs with the one the thread has. Otherwise `fn` runs on the calling thread.
void run_with_process_identity(const std::function<void()>& fn);

inline constexpr int CLOCK_UPTIME_RAW = 8;
// Monotonic nanoseconds that do not advance while the machine sleeps (CLOCK_MONOTONIC here).
uint64_t clock_gettime_nsec_np(int clock_id);

// A path that names what descriptor `fd` of this process holds open, for the calls of this layer
// that take paths: a directory's path followed by "/NAME" then reaches NAME in that very
// directory, whatever has been renamed or swapped above it since it was opened
// (/proc/self/fd/FD here, the descriptor file system's entry for it).
std::string descriptor_path(int fd);

}  // namespace vortle::platform
