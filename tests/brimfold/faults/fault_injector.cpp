/*
 * Counts the file calls a process makes and, when armed, fails one of them with a chosen error or
 * kills the process just before a chosen change. It defines functions under the C library's own
 * names, so callers bind to these; each one finds the next definition of its name, asks
 * faults::fault() what to do, then either fails or passes its arguments on. arm() sets the plan
 * and clears the tallies, which counts(), changes(), fired() and removed_after_fired() report
 * until the next arm(). A run under Action::Count yields numbers that a later failing or killing
 * plan can use, provided the calls come in the same order.
 */
#include "fault_injector.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// The kinds of call, in one list: the name the C library gives it.
#define FAULT_CALLS(X)                                                                             \
  X(open)                                                                                          \
  X(open64)                                                                                        \
  X(openat)                                                                                        \
  X(openat64)                                                                                      \
  X(creat)                                                                                         \
  X(close)                                                                                         \
  X(read) X(write) X(pread) X(pread64) X(pwrite) X(pwrite64) X(lseek) X(lseek64) X(fstat)          \
      X(fstat64) X(stat) X(stat64) X(lstat) X(lstat64) X(fstatat) X(fstatat64) X(statx)            \
          X(getxattr) X(lgetxattr) X(fgetxattr) X(setxattr) X(lsetxattr) X(fsetxattr)              \
              X(removexattr) X(lremovexattr) X(fremovexattr) X(listxattr) X(llistxattr)            \
                  X(flistxattr) X(ftruncate) X(ftruncate64) X(truncate) X(fallocate)               \
                      X(fallocate64) X(rename) X(renameat) X(renameat2) X(unlink) X(unlinkat)      \
                          X(mkdir) X(mkdirat) X(rmdir) X(link) X(linkat) X(symlink) X(readlink)    \
                              X(ioctl) X(copy_file_range) X(fsync) X(fdatasync) X(futimens)        \
                                  X(utimensat) X(fchown) X(fchownat) X(chown) X(lchown) X(fchmod)  \
                                      X(chmod) X(fcntl) X(fcntl64) X(flock) X(access) X(faccessat) \
                                          X(opendir) X(fdopendir) X(readdir) X(readdir64)          \
                                              X(mkstemp) X(mkostemp) X(mkdtemp) X(getdents64)      \
                                                  X(getxattrat) X(listxattrat) X(openat2)

namespace faults {

namespace {

#define FAULT_ENUM(name) k_##name,
// The position in the list is the index used everywhere: by g_count, by counts() and by
// call_names(), so open is 0 and open64 is 1 in all three. kCallCount must stay last, since it
// sizes the array and also serves syscall() as "no counted kind". Names such as open and open64
// are separate kinds, so a plan has to name the symbol the tested code really links to.
enum Call : std::size_t { FAULT_CALLS(FAULT_ENUM) kCallCount };
#undef FAULT_ENUM

// The gate for everything below: while it is false, fault() touches no counter and reads no plan.
std::atomic<bool> g_armed{false};
std::atomic<unsigned> g_count[kCallCount];
// Numbers the changing calls of all kinds in one sequence, where g_count numbers each kind by
// itself.
std::atomic<unsigned> g_change_count{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_removed_after_fired{false};
// Not atomic: it is published by the store to g_armed in arm(), and fault() reads it only after
// seeing that store. Call arm() when no other thread is inside a wrapped call.
Plan g_plan;
std::mutex g_changes_mutex;
std::vector<Change> g_changes;

}  // namespace

const std::vector<std::string>& call_names() {
// The # operator takes the name unexpanded, so a header that defines one of these names as a macro
// does not alter the string.
#define FAULT_NAME(name) #name,
  static const std::vector<std::string> names = {FAULT_CALLS(FAULT_NAME)};
#undef FAULT_NAME
  return names;
}

// Starts a fresh run. Counting is per run, so nth in the plan is measured from here and not from
// process start.
void arm(const Plan& plan) {
  // The gate closes first, so that calls made during the reset do not leave counts behind in the
  // new run.
  g_armed.store(false);
  for (auto& c : g_count) c.store(0);
  g_change_count.store(0);
  g_fired.store(false);
  g_removed_after_fired.store(false);
  {
    std::lock_guard lock(g_changes_mutex);
    g_changes.clear();
  }
  g_plan = plan;
  // Last, so that a thread that sees the gate open also sees the whole plan and the zeroed
  // counters.
  g_armed.store(true);
}

// Leaves the tallies as they are, so results can be read afterwards without the reader's own file
// calls being added to them.
void disarm() { g_armed.store(false); }

// One entry per kind, in the order of call_names(). The counters are loaded one by one, so the
// result is a consistent picture only when no wrapped calls are running.
std::vector<unsigned> counts() {
  std::vector<unsigned> out;
  for (auto& c : g_count) out.push_back(c.load());
  return out;
}

// Returns a copy taken under the lock. It is empty unless the plan was Action::Count, as the other
// actions record nothing.
std::vector<Change> changes() {
  std::lock_guard lock(g_changes_mutex);
  return g_changes;
}

bool fired() { return g_fired.load(); }

bool removed_after_fired() { return g_removed_after_fired.load(); }

// 0 to run the call, or the error it fails with; a planned kill ends the process here.
int fault(std::size_t call, bool changes) {
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  // The first call of a kind gets 1, so an nth of 1 means the first. A call that is then failed
  // has been counted too.
  const unsigned n = g_count[call].fetch_add(1) + 1;
  // Tested before g_fired is set further down, so the failed call itself is not taken for a later
  // removal. With a plan to fail the second unlink, the second sets g_fired and only a third
  // unlink, or an unlinkat, sets this flag.
  if (g_plan.action == Action::Fail && (call == k_unlink || call == k_unlinkat) && g_fired.load())
    g_removed_after_fired.store(true);
  if (changes) {
    const unsigned m = g_change_count.fetch_add(1) + 1;
    if (g_plan.action == Action::Count) {
      std::lock_guard lock(g_changes_mutex);
      // Keeps the kind and its number within that kind. For creat, write, write the list is
      // {k_creat, 1}, {k_write, 1}, {k_write, 2}: the third change can be reached by KillAtChange
      // with nth 3, or by Fail with k_write and nth 2.
      g_changes.push_back({call, n});
    } else if (g_plan.action == Action::KillAtChange && m == g_plan.nth) {
      // The kill comes before the real call is made, so changes 1 to nth - 1 have been issued and
      // the nth has not.
      g_fired.store(true);
      ::kill(::getpid(), SIGKILL);
    }
  }
  // Equality, not "at least": one call fails and later calls of the same kind run normally, which
  // lets the caller's cleanup or retry go through.
  if (g_plan.action != Action::Fail || call != g_plan.call || n != g_plan.nth) return 0;
  g_fired.store(true);
  // Must be nonzero in a Fail plan, because the wrappers read 0 as "run the call".
  return g_plan.error;
}

}  // namespace faults

namespace {

template <class F>
F next_definition(const char* name) {
  // RTLD_NEXT searches the objects after this one; a default lookup could find the wrapper itself
  // and recurse without end.
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "fault injector: no %s in the C library\n", name);
    // Reached on the first use of a missing name, armed or not, since every wrapper looks up its
    // target before it consults the plan.
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

// The C library's definition of `name`, with the declared type given. Kept in a
// constant-initialised atomic rather than a guarded static: the guard's own wait calls syscall(),
// which is stood in for here, so a contended first call would recurse into itself.
#define REAL(name, type)                                      \
  using real_type = type;                                     \
  static std::atomic<real_type> real_slot{nullptr};           \
  real_type real = real_slot.load(std::memory_order_acquire); \
  if (real == nullptr) {                                      \
    real = next_definition<real_type>(#name);                 \
    real_slot.store(real, std::memory_order_release);         \
  }
// Fails the call as planned: errno set, `bad` answered.
#define FAULT(name, changes, bad)                               \
  if (const int e = faults::fault(faults::k_##name, changes)) { \
    errno = e;                                                  \
    return bad;                                                 \
  }

// A call with fixed arguments that only looks: LOOK(return type, name, failure value, (params),
// (args)); one that changes the file system: CHANGE(...).
#define FIXED(ret, name, changes, bad, params, args) \
  extern "C" ret name params {                       \
    REAL(name, ret(*) params);                       \
    FAULT(name, changes, bad);                       \
    return real args;                                \
  }
// These count towards their own kind and can be failed, but take no place in the change sequence.
// fsync and close are among them, so KillAtChange does not stop at either.
#define LOOK(ret, name, bad, params, args) FIXED(ret, name, false, bad, params, args)
// The mark is made before the call runs and whatever it achieves: an unlink of a missing path
// still takes a number.
#define CHANGE(ret, name, bad, params, args) FIXED(ret, name, true, bad, params, args)

// Expands to an extern "C" creat that returns -1 with errno set when the plan picks it, and
// otherwise real(p, m). The failure value has to suit the return type, hence nullptr for those
// that return pointers.
CHANGE(int, creat, -1, (const char* p, mode_t m), (p, m))
LOOK(int, close, -1, (int fd), (fd))
LOOK(ssize_t, read, -1, (int fd, void* b, size_t n), (fd, b, n))
CHANGE(ssize_t, write, -1, (int fd, const void* b, size_t n), (fd, b, n))
LOOK(ssize_t, pread, -1, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
LOOK(ssize_t, pread64, -1, (int fd, void* b, size_t n, off64_t o), (fd, b, n, o))
CHANGE(ssize_t, pwrite, -1, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
CHANGE(ssize_t, pwrite64, -1, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o))
LOOK(off_t, lseek, -1, (int fd, off_t o, int w), (fd, o, w))
LOOK(off64_t, lseek64, -1, (int fd, off64_t o, int w), (fd, o, w))
LOOK(int, fstat, -1, (int fd, struct stat* s), (fd, s))
LOOK(int, fstat64, -1, (int fd, struct stat64* s), (fd, s))
LOOK(int, stat, -1, (const char* p, struct stat* s), (p, s))
LOOK(int, stat64, -1, (const char* p, struct stat64* s), (p, s))
LOOK(int, lstat, -1, (const char* p, struct stat* s), (p, s))
LOOK(int, lstat64, -1, (const char* p, struct stat64* s), (p, s))
LOOK(int, fstatat, -1, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
LOOK(int, fstatat64, -1, (int d, const char* p, struct stat64* s, int f), (d, p, s, f))
LOOK(int, statx, -1, (int d, const char* p, int f, unsigned m, struct statx* s), (d, p, f, m, s))
LOOK(ssize_t, getxattr, -1, (const char* p, const char* n, void* v, size_t s), (p, n, v, s))
LOOK(ssize_t, lgetxattr, -1, (const char* p, const char* n, void* v, size_t s), (p, n, v, s))
LOOK(ssize_t, fgetxattr, -1, (int fd, const char* n, void* v, size_t s), (fd, n, v, s))
CHANGE(int, setxattr, -1, (const char* p, const char* n, const void* v, size_t s, int f),
       (p, n, v, s, f))
CHANGE(int, lsetxattr, -1, (const char* p, const char* n, const void* v, size_t s, int f),
       (p, n, v, s, f))
CHANGE(int, fsetxattr, -1, (int fd, const char* n, const void* v, size_t s, int f),
       (fd, n, v, s, f))
CHANGE(int, removexattr, -1, (const char* p, const char* n), (p, n))
CHANGE(int, lremovexattr, -1, (const char* p, const char* n), (p, n))
CHANGE(int, fremovexattr, -1, (int fd, const char* n), (fd, n))
LOOK(ssize_t, listxattr, -1, (const char* p, char* l, size_t s), (p, l, s))
LOOK(ssize_t, llistxattr, -1, (const char* p, char* l, size_t s), (p, l, s))
LOOK(ssize_t, flistxattr, -1, (int fd, char* l, size_t s), (fd, l, s))
CHANGE(int, ftruncate, -1, (int fd, off_t l), (fd, l))
CHANGE(int, ftruncate64, -1, (int fd, off64_t l), (fd, l))
CHANGE(int, truncate, -1, (const char* p, off_t l), (p, l))
CHANGE(int, fallocate, -1, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
CHANGE(int, fallocate64, -1, (int fd, int m, off64_t o, off64_t l), (fd, m, o, l))
CHANGE(int, rename, -1, (const char* a, const char* b), (a, b))
CHANGE(int, renameat, -1, (int da, const char* a, int db, const char* b), (da, a, db, b))
CHANGE(int, renameat2, -1, (int da, const char* a, int db, const char* b, unsigned f),
       (da, a, db, b, f))
CHANGE(int, unlink, -1, (const char* p), (p))
CHANGE(int, unlinkat, -1, (int d, const char* p, int f), (d, p, f))
CHANGE(int, mkdir, -1, (const char* p, mode_t m), (p, m))
CHANGE(int, mkdirat, -1, (int d, const char* p, mode_t m), (d, p, m))
CHANGE(int, rmdir, -1, (const char* p), (p))
CHANGE(int, link, -1, (const char* a, const char* b), (a, b))
CHANGE(int, linkat, -1, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f))
CHANGE(int, symlink, -1, (const char* a, const char* b), (a, b))
LOOK(ssize_t, readlink, -1, (const char* p, char* b, size_t n), (p, b, n))
CHANGE(ssize_t, copy_file_range, -1,
       (int fi, off64_t* oi, int fo, off64_t* oo, size_t n, unsigned f), (fi, oi, fo, oo, n, f))
LOOK(int, fsync, -1, (int fd), (fd))
LOOK(int, fdatasync, -1, (int fd), (fd))
CHANGE(int, futimens, -1, (int fd, const struct timespec t[2]), (fd, t))
CHANGE(int, utimensat, -1, (int d, const char* p, const struct timespec t[2], int f), (d, p, t, f))
CHANGE(int, fchown, -1, (int fd, uid_t u, gid_t g), (fd, u, g))
CHANGE(int, fchownat, -1, (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f))
CHANGE(int, chown, -1, (const char* p, uid_t u, gid_t g), (p, u, g))
CHANGE(int, lchown, -1, (const char* p, uid_t u, gid_t g), (p, u, g))
CHANGE(int, fchmod, -1, (int fd, mode_t m), (fd, m))
CHANGE(int, chmod, -1, (const char* p, mode_t m), (p, m))
LOOK(int, flock, -1, (int fd, int op), (fd, op))
LOOK(int, access, -1, (const char* p, int m), (p, m))
LOOK(int, faccessat, -1, (int d, const char* p, int m, int f), (d, p, m, f))
LOOK(DIR*, opendir, nullptr, (const char* p), (p))
LOOK(DIR*, fdopendir, nullptr, (int fd), (fd))
LOOK(struct dirent*, readdir, nullptr, (DIR * d), (d))
LOOK(struct dirent64*, readdir64, nullptr, (DIR * d), (d))
CHANGE(int, mkstemp, -1, (char* t), (t))
CHANGE(int, mkostemp, -1, (char* t, int f), (t, f))
CHANGE(char*, mkdtemp, nullptr, (char* t), (t))

#undef FIXED
#undef LOOK
#undef CHANGE

namespace {

// O_TMPFILE shares a bit with O_DIRECTORY, so it is compared as a whole: opening with O_DIRECTORY
// alone gives a nonzero mask but not O_TMPFILE, and no mode is read. Fetching a mode the caller
// did not pass would be undefined.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }
// Opening for writing alone does not count; the writes that follow do.
bool open_changes(int flags) { return takes_mode(flags) || (flags & O_TRUNC) != 0; }

}  // namespace

// The calls with a variable argument take it as the C library does.
#define OPEN_LIKE(name)                                \
  extern "C" int name(const char* p, int flags, ...) { \
    REAL(name, int (*)(const char*, int, ...));        \
    mode_t mode = 0;                                   \
    if (takes_mode(flags)) {                           \
      va_list ap;                                      \
      va_start(ap, flags);                             \
      mode = static_cast<mode_t>(va_arg(ap, int));     \
      va_end(ap);                                      \
    }                                                  \
    FAULT(name, open_changes(flags), -1);              \
    return real(p, flags, mode);                       \
  }
// open(p, O_WRONLY | O_CREAT, 0644) reads the mode and counts as a change; open(p, O_RDONLY)
// passes a mode of 0, which the real call ignores, and does not.
OPEN_LIKE(open)
OPEN_LIKE(open64)
#undef OPEN_LIKE

#define OPENAT_LIKE(name)                                     \
  extern "C" int name(int d, const char* p, int flags, ...) { \
    REAL(name, int (*)(int, const char*, int, ...));          \
    mode_t mode = 0;                                          \
    if (takes_mode(flags)) {                                  \
      va_list ap;                                             \
      va_start(ap, flags);                                    \
      mode = static_cast<mode_t>(va_arg(ap, int));            \
      va_end(ap);                                             \
    }                                                         \
    FAULT(name, open_changes(flags), -1);                     \
    return real(d, p, flags, mode);                           \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
#undef OPENAT_LIKE

#define FCNTL_LIKE(name)                      \
  extern "C" int name(int fd, int cmd, ...) { \
    REAL(name, int (*)(int, int, ...));       \
    va_list ap;                               \
    va_start(ap, cmd);                        \
    void* arg = va_arg(ap, void*);            \
    va_end(ap);                               \
    FAULT(name, false, -1);                   \
    return real(fd, cmd, arg);                \
  }
FCNTL_LIKE(fcntl)
FCNTL_LIKE(fcntl64)
#undef FCNTL_LIKE

extern "C" int ioctl(int fd, unsigned long request, ...) {
  REAL(ioctl, int (*)(int, unsigned long, ...));
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // Every request takes a place in the change sequence, even one that only queries; fcntl above
  // takes none.
  FAULT(ioctl, true, -1);  // FICLONE writes the whole file
  return real(fd, request, arg);
}

// System calls made through syscall(): only the file-touching ones are counted.
extern "C" long syscall(long number, ...) {
  REAL(syscall, long (*)(long, ...));
  va_list ap;
  va_start(ap, number);
  long a[6];
  // Six is the most a Linux system call takes, and the number alone does not say how many were
  // given, so all are fetched and forwarded.
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  std::size_t call = faults::kCallCount;
  // The four kinds matched here have no wrapper above, so their counts come from this function
  // alone. Any other number goes straight through uncounted, a raw SYS_write included.
  if (number == SYS_getdents64) call = faults::k_getdents64;
  if (number == 464) call = faults::k_getxattrat;
  if (number == 465) call = faults::k_listxattrat;
  if (number == SYS_openat2) call = faults::k_openat2;
  if (call != faults::kCallCount) {
    // Calls fault() directly because FAULT needs the kind's name at compile time, while here it is
    // a run-time value. With false, these kinds can be failed but do not appear in changes().
    if (const int e = faults::fault(call, false)) {
      errno = e;
      return -1;
    }
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
