/*
 * Answers process queries by reading /proc and packing the findings into fixed-size records in the
 * caller's buffer. proc_pidinfo picks list_fds or region_info by flavor, proc_pidfdinfo joins a
 * stat with the descriptor's fdinfo text, and proc_listallpids copies out the numeric names. A
 * region walk has to begin at address 0 to see current mappings, since later steps on the same
 * thread read a thread-local snapshot. run_with_process_identity compares the calling thread's
 * credentials with the main thread's and moves the work to a temporary thread when they differ.
 */
#include "platform/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_name.h"

namespace vortle::platform {

// Major 8, minor 1 is 0x801 in the Linux encoding and comes out as 2049. Both record fillers below
// go through here, so their device numbers compare equal for the same file system.
int32_t dev32(uint64_t linux_dev) {
  // stat.h reports the Linux number widened; the 32-bit record field keeps its low word, which
  // holds the whole number for every major below 4096.
  return static_cast<int32_t>(static_cast<uint32_t>(linux_dev));
}

namespace {

bool all_digits(const char* s) {
  // An empty name has no digit to fail on, so it is refused before the loop.
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Reads a small /proc file whole; /proc files report size 0, so read until the end.
bool slurp(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, and callers pass the read's error on to their own caller.
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Processes may start or end during the listing, so an id in the result can already be gone. A
// /proc that cannot be opened gives an empty list.
std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d))
    if (all_digits(e->d_name)) pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  ::closedir(d);
  return pids;
}

// One line of a maps file. The end is exclusive: 0x1000 to 0x3000 covers 0x2000 bytes.
struct Region {
  uint64_t start, end;
  uint32_t prot;
  bool shared;
  uint64_t dev;
  uint64_t ino;
  std::string path;
};

// A failure to read leaves `out` as it was; after a successful read it holds only this process's
// regions, in the order of the file.
bool parse_maps(pid_t pid, std::vector<Region>& out) {
  std::string text;
  if (!slurp("/proc/" + std::to_string(pid) + "/maps", text)) return false;
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start, end, off, ino;
    unsigned maj, min;
    char perms[8] = {};
    int consumed = 0;
    // %n is not counted among the conversions, so a complete line gives 7. It records where the
    // path starts, after the padding; reading the path by offset rather than with %s keeps blanks
    // inside it.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &off,
                    &maj, &min, &ino, &consumed) < 7)
      continue;
    Region r;
    r.start = start;
    r.end = end;
    // "r-xp" becomes VM_PROT_READ | VM_PROT_EXECUTE, 1 | 4 = 5, and its fourth character leaves
    // the region private.
    r.prot = (perms[0] == 'r' ? VM_PROT_READ : 0) | (perms[1] == 'w' ? VM_PROT_WRITE : 0) |
             (perms[2] == 'x' ? VM_PROT_EXECUTE : 0);
    r.shared = perms[3] == 's';
    r.dev = makedev(maj, min);
    r.ino = ino;
    if (consumed > 0 && static_cast<size_t>(consumed) < line.size()) r.path = line.substr(consumed);
    out.push_back(std::move(r));
  }
  return true;
}

// A region walk asks once per region; parsing maps each time would be quadratic, so each thread
// keeps the regions of the process it walks, refreshed whenever a walk starts at address 0.
struct MapsCache {
  pid_t pid = -1;
  std::vector<Region> regions;
};
// Per thread, so walks on different threads need no lock and cannot replace each other's snapshot.
thread_local MapsCache maps_cache;

int region_info(pid_t pid, uint64_t addr, void* buffer, int buffersize) {
  if (!buffer || buffersize < static_cast<int>(sizeof(proc_regionwithpathinfo))) {
    errno = EINVAL;
    return 0;
  }
  if (addr == 0 || maps_cache.pid != pid) {
    // Disowned before parsing: if the read fails, the old regions stay in the vector, and the pid
    // of -1 keeps them from being taken for this process's next time.
    maps_cache.pid = -1;
    if (!parse_maps(pid, maps_cache.regions)) return 0;
    maps_cache.pid = pid;
  }
  for (const Region& r : maps_cache.regions) {
    // The first region that ends above addr either contains it or follows it. With regions
    // 0x1000-0x2000 and 0x5000-0x6000, address 0x2000 skips the first, whose end is exclusive, and
    // answers the second; a caller steps on by asking for pri_address + pri_size.
    if (r.end <= addr) continue;
    auto* out = static_cast<proc_regionwithpathinfo*>(buffer);
    std::memset(out, 0, sizeof *out);
    out->pri_protection = r.prot;
    out->pri_max_protection = r.prot;
    out->pri_inheritance = r.shared ? VM_INHERIT_SHARE : VM_INHERIT_COPY;
    out->pri_address = r.start;
    out->pri_size = r.end - r.start;
    // Without an inode the identity stays zero from the memset, so such a region names no file.
    if (r.ino != 0) {
      out->vi_stat.vst_dev = dev32(r.dev);
      out->vi_stat.vst_ino = r.ino;
    }
    std::snprintf(out->path, sizeof out->path, "%s", r.path.c_str());
    return static_cast<int>(sizeof *out);
  }
  // The ordinary end of a walk, also met at once when the process has no regions at all.
  errno = ESRCH;
  return 0;
}

// When pid is this process, the list also holds the descriptor that opendir uses here, which is
// closed again before the answer is returned.
int list_fds(pid_t pid, void* buffer, int buffersize) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<proc_fdinfo> fds;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which readdir returns as well.
    if (!all_digits(e->d_name)) continue;
    proc_fdinfo fi{static_cast<int32_t>(std::atoi(e->d_name)), PROX_FDTYPE_OTHER};
    // Only the first character is examined, so a target cut to 8 bytes without a terminator is
    // enough. If readlink fails, the entry stays PROX_FDTYPE_OTHER.
    char target[8];
    std::string link = dir + "/" + e->d_name;
    // File-system objects link to an absolute path; sockets, pipes and anonymous objects to
    // "socket:[...]", "pipe:[...]", "anon_inode:...".
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && target[0] == '/') fi.proc_fdtype = PROX_FDTYPE_VNODE;
    fds.push_back(fi);
  }
  ::closedir(d);
  const int bytes = static_cast<int>(fds.size() * sizeof(proc_fdinfo));
  // Descriptors may come and go between this sizing call and the one that fills, so the copy below
  // is cut to whole entries that fit: three descriptors ask for 24 bytes, and a 20-byte buffer
  // gets two of them, 16 bytes.
  if (!buffer) return bytes;
  const size_t room = static_cast<size_t>(buffersize) / sizeof(proc_fdinfo);
  const size_t n = std::min(room, fds.size());
  if (n > 0) std::memcpy(buffer, fds.data(), n * sizeof(proc_fdinfo));
  return static_cast<int>(n * sizeof(proc_fdinfo));
}

// Group lists are sorted by both readers below, so the defaulted comparison does not depend on the
// order the kernel reports them in.
struct Identity {
  uid_t uid[3] = {0, 0, 0};  // real, effective, saved
  gid_t gid[3] = {0, 0, 0};
  std::vector<gid_t> groups;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The calling thread's own credentials (the system calls answer per thread).
bool thread_identity(Identity& out) {
  if (::syscall(SYS_getresuid, &out.uid[0], &out.uid[1], &out.uid[2]) != 0) return false;
  if (::syscall(SYS_getresgid, &out.gid[0], &out.gid[1], &out.gid[2]) != 0) return false;
  // A size of 0 asks only for the count; the second call fills the list, and its own answer sets
  // the final length in case the list shrank in between.
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return false;
  out.groups.resize(static_cast<size_t>(n));
  const long m = ::syscall(SYS_getgroups, n, out.groups.data());
  if (m < 0) return false;
  out.groups.resize(static_cast<size_t>(m));
  std::sort(out.groups.begin(), out.groups.end());
  return true;
}

// The main thread's, from /proc/self/status (which describes the thread-group leader).
bool process_identity(Identity& out) {
  std::string text;
  if (!slurp("/proc/self/status", text)) return false;
  bool uid = false, gid = false, groups = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      // The line carries a fourth id, the file system one, which is left unread.
      uid = static_cast<bool>(fields >> out.uid[0] >> out.uid[1] >> out.uid[2]);
    } else if (key == "Gid:") {
      gid = static_cast<bool>(fields >> out.gid[0] >> out.gid[1] >> out.gid[2]);
    } else if (key == "Groups:") {
      out.groups.clear();
      for (gid_t g; fields >> g;) out.groups.push_back(g);
      std::sort(out.groups.begin(), out.groups.end());
      // An empty "Groups:" line still counts as found: a process may have no supplementary groups.
      groups = true;
    }
  }
  return uid && gid && groups;
}

// Gives the calling thread `id`: first the effective user id 0 where the thread's real or saved
// id allows it (the privilege the group calls need), then the groups, then the user ids.
bool take_identity(const Identity& id) {
  (void)::syscall(SYS_setresuid, -1, 0, -1);
  // The group calls come before the user ids, because setting those can give up the effective id 0
  // that the group calls rely on.
  if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) return false;
  if (::syscall(SYS_setresgid, id.gid[0], id.gid[1], id.gid[2]) != 0) return false;
  return ::syscall(SYS_setresuid, id.uid[0], id.uid[1], id.uid[2]) == 0;
}

}  // namespace

// If either identity cannot be read there is nothing sound to compare, so `fn` runs right here, as
// it does when the two are equal.
void run_with_process_identity(const std::function<void()>& fn) {
  Identity mine, process;
  if (!thread_identity(mine) || !process_identity(process) || mine == process) {
    fn();
    return;
  }
  // The thread ends with the call, and its identity with it.
  std::thread scanner([&] {
    (void)take_identity(process);
    // Runs even when taking the identity failed, so `fn` is called exactly once on every path.
    fn();
  });
  // `fn` and `process` are captured by reference, so the call must not return before the thread is
  // done with them.
  scanner.join();
}

// Answers a count of ids, whereas list_fds answers bytes: with 10 processes and a 16-byte buffer,
// 4 ids are written and the answer is 4.
int proc_listallpids(pid_t* buffer, int bufsize) {
  std::vector<pid_t> pids = list_pids();
  if (!buffer) return static_cast<int>(pids.size());
  const size_t room = bufsize > 0 ? static_cast<size_t>(bufsize) / sizeof(pid_t) : 0;
  const size_t n = std::min(room, pids.size());
  if (n > 0) std::memcpy(buffer, pids.data(), n * sizeof(pid_t));
  return static_cast<int>(n);
}

int proc_pidinfo(pid_t pid, int flavor, uint64_t arg, void* buffer, int buffersize) {
  switch (flavor) {
    case PROC_PIDLISTFDS:
      return list_fds(pid, buffer, buffersize);
    case PROC_PIDREGIONPATHINFO:
    case PROC_PIDREGIONPATHINFO2:
      return region_info(pid, arg, buffer, buffersize);
    default:
      errno = EINVAL;
      return 0;
  }
}

int proc_pidfdinfo(pid_t pid, int fd, int flavor, void* buffer, int buffersize) {
  if (flavor != PROC_PIDFDVNODEINFO || !buffer ||
      buffersize < static_cast<int>(sizeof(vnode_fdinfo))) {
    errno = EINVAL;
    return 0;
  }
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string fdname = std::to_string(fd);
  struct stat st;
  // Follows the /proc link to the open object itself, so the identity holds even if the file's
  // name has been removed since.
  if (::stat((base + "/fd/" + fdname).c_str(), &st) != 0) return 0;
  std::string info;
  if (!slurp(base + "/fdinfo/" + fdname, info)) return 0;
  size_t at = info.find("flags:");
  if (at == std::string::npos) {
    errno = ENOENT;
    return 0;
  }
  // The kernel prints the flags in octal: "flags:\t0100001" masks to 1, O_WRONLY, and sets FWRITE
  // alone.
  const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
  unsigned long long pos = 0;
  if (size_t p = info.find("pos:"); p != std::string::npos)
    pos = std::strtoull(info.c_str() + p + 4, nullptr, 10);
  auto* out = static_cast<vnode_fdinfo*>(buffer);
  std::memset(out, 0, sizeof *out);
  // The access mode is a small number, not a set of bits, and O_RDONLY is 0, so it is compared by
  // value rather than tested with &.
  const unsigned long acc = flags & O_ACCMODE;
  if (acc == O_WRONLY || acc == O_RDWR) out->fi_openflags |= FWRITE;
  if (acc == O_RDONLY || acc == O_RDWR) out->fi_openflags |= 0x1;  // FREAD
  out->fi_offset = static_cast<int64_t>(pos);
  out->vi_stat.vst_dev = dev32(st.st_dev);
  out->vi_stat.vst_ino = st.st_ino;
  return static_cast<int>(sizeof *out);
}

// An id other than CLOCK_UPTIME_RAW reads the wall clock, which can jump. 2 s and 5 ns give
// 2000000005; the seconds are widened before the multiplication.
uint64_t clock_gettime_nsec_np(int clock_id) {
  timespec ts{};
  ::clock_gettime(clock_id == CLOCK_UPTIME_RAW ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The returned string is built before the temporary DescriptorName is destroyed.
std::string descriptor_path(int fd) { return DescriptorName(fd).c_str(); }

}  // namespace vortle::platform
