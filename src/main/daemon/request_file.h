// The file a request names, resolved once with the caller's identity into descriptors: the
// folder that holds it and the file itself, opened without following a link at its name or any
// of the kernel's process links on the way, without blocking and without ever becoming the
// daemon's terminal. Only a regular file is kept. Every later step (policy, access test,
// staging record, the engine's work through the folder) starts from these descriptors, so a
// folder or link swapped after the look changes nothing the daemon decides.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

namespace vortle::daemon {

class RequestFile {
 public:
  RequestFile(int folder_fd, int fd, std::string name, const struct ::stat& status)
      : folder_fd_(folder_fd), fd_(fd), name_(std::move(name)), status_(status) {}
  RequestFile(RequestFile&& other) noexcept;
  RequestFile& operator=(RequestFile&&) = delete;
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  ~RequestFile();

  // The folder (opened as a path, for *at calls and the engine) and the file (read-only).
  int folder_fd() const { return folder_fd_; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const struct ::stat& status() const { return status_; }

  // Whether `name` in the folder still names the file that was opened (no link followed).
  bool still_named() const;
  // Whether the calling thread's effective ids may access the opened file with `mode`; an error
  // number when the system cannot tell.
  std::expected<bool, int> accessible(int mode) const;

 private:
  int folder_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  struct ::stat status_ {};
};

enum class Unresolved {
  NullByte,      // the path holds a NUL byte
  ResourceFork,  // the path names a resource fork ("/..namedfork/rsrc")
  ProcessView,   // the folder or the file lies on the kernel's process view
  NotRegular,    // a link, a folder, a device, a FIFO or a socket at the name
  NotAllowed,    // the system refused the caller, or there is no such file
  Failed,        // the system could not answer (out of descriptors, an I/O error): `error`
};

struct Refusal {
  Refusal(Unresolved k, int e = 0) : kind(k), error(e) {}  // NOLINT: from the kind alone
  Unresolved kind;
  int error;  // the error number of a Failed look
};

// The file at `path`, resolved with the calling thread's identity. A relative path is taken from
// the working folder.
std::expected<RequestFile, Refusal> resolve_request_file(const std::string& path);

}  // namespace vortle::daemon
