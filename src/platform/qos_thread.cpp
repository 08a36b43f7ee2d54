#include "platform/qos_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vortle::platform {

namespace {

// ioprio encoding: class in the top bits, level 0 (highest) to 7 (lowest) in the low bits.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;

constexpr int ioprio_value(int cls, int level) { return (cls << kIoprioClassShift) | level; }

struct ThreadQos {
  qos_class_t qos_class = QOS_CLASS_UNSPECIFIED;
  int relative_priority = 0;
  // Whether the class was carried out on this thread by a call that succeeded; a new thread
  // inherits its creator's nice value, so its unset record says nothing about what it runs at.
  bool applied = false;
};

thread_local ThreadQos t_qos;

bool known_class(qos_class_t c) {
  return c == QOS_CLASS_USER_INTERACTIVE || c == QOS_CLASS_USER_INITIATED ||
         c == QOS_CLASS_DEFAULT || c == QOS_CLASS_UTILITY || c == QOS_CLASS_BACKGROUND ||
         c == QOS_CLASS_UNSPECIFIED;
}

}  // namespace

int qos_nice_value(qos_class_t qos_class) {
  switch (qos_class) {
    case QOS_CLASS_UTILITY:
      return 10;
    case QOS_CLASS_BACKGROUND:
      return 19;
    default:
      return 0;
  }
}

int qos_io_priority(qos_class_t qos_class) {
  switch (qos_class) {
    case QOS_CLASS_UTILITY:
      return ioprio_value(kIoprioClassBestEffort, 6);
    case QOS_CLASS_BACKGROUND:
      return ioprio_value(kIoprioClassIdle, 0);
    default:
      // No class of its own: the I/O priority follows the nice value, as for any thread.
      return ioprio_value(kIoprioClassNone, 0);
  }
}

int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority) {
  if (!known_class(qos_class) || relative_priority > 0 ||
      relative_priority < QOS_MIN_RELATIVE_PRIORITY) {
    return EINVAL;
  }
  // The class a thread already runs at costs nothing again: the engine asks for it per file.
  if (t_qos.applied && t_qos.qos_class == qos_class) {
    t_qos.relative_priority = relative_priority;
    return 0;
  }
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, qos_nice_value(qos_class)) != 0) {
    const int e = errno;
    return e == EACCES ? EPERM : e;
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                qos_io_priority(qos_class)) != 0) {
    const int e = errno;
    // Put the nice value back so the thread is left in its recorded class.
    ::setpriority(PRIO_PROCESS, tid, qos_nice_value(t_qos.qos_class));
    return e;
  }
  t_qos.qos_class = qos_class;
  t_qos.relative_priority = relative_priority;
  t_qos.applied = true;
  return 0;
}

int pthread_get_qos_class_np(pthread_t thread, qos_class_t* qos_class, int* relative_priority) {
  if (!pthread_equal(thread, pthread_self())) return EINVAL;
  if (qos_class != nullptr) *qos_class = t_qos.qos_class;
  if (relative_priority != nullptr) *relative_priority = t_qos.relative_priority;
  return 0;
}

}  // namespace vortle::platform
