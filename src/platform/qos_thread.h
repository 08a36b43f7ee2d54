// Quality-of-service classes of threads, emulated (Linux has no such classes): a thread's class
// is recorded for the thread and carried out as its nice value (setpriority on the thread id)
// and its I/O priority (ioprio_set on the thread id). The utility class is nice 10; the classes
// from default upwards run at nice 0, background at nice 19 with idle I/O.
//
// Lowering the nice value again needs privilege (or a nice limit) on Linux: without it, setting a
// higher class after utility fails with EPERM and the thread keeps the class it had.
#pragma once

#include <pthread.h>

namespace vortle::platform {

using qos_class_t = unsigned int;

inline constexpr qos_class_t QOS_CLASS_USER_INTERACTIVE = 0x21;
inline constexpr qos_class_t QOS_CLASS_USER_INITIATED = 0x19;
inline constexpr qos_class_t QOS_CLASS_DEFAULT = 0x15;
inline constexpr qos_class_t QOS_CLASS_UTILITY = 0x11;
inline constexpr qos_class_t QOS_CLASS_BACKGROUND = 0x09;
inline constexpr qos_class_t QOS_CLASS_UNSPECIFIED = 0x00;

inline constexpr int QOS_MIN_RELATIVE_PRIORITY = -15;

// Sets the calling thread's class; 0 or an error number (EINVAL for an unknown class or a
// relative priority outside -15..0, EPERM when the nice value may not be lowered). Setting the
// class this call last set on the thread makes no system call.
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);

// Reads a thread's class; only the calling thread can be asked (EINVAL otherwise). A thread that
// never had a class set reports QOS_CLASS_UNSPECIFIED.
int pthread_get_qos_class_np(pthread_t thread, qos_class_t* qos_class, int* relative_priority);

// The nice value and I/O priority value (as ioprio_get answers it) that a class runs with.
int qos_nice_value(qos_class_t qos_class);
int qos_io_priority(qos_class_t qos_class);

}  // namespace vortle::platform
