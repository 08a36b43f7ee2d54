// The name under which this process reaches what one of its descriptors holds open:
// /proc/self/fd/FD, the descriptor file system's entry for it. A directory's name followed by
// "/NAME" reaches NAME in that very directory, whatever has been renamed or swapped above it
// since it was opened. Built on the stack: the attribute, ACL and clone calls use it per file.
#pragma once

#include <cstdio>

namespace vortle::platform {

class DescriptorName {
 public:
  explicit DescriptorName(int fd) { std::snprintf(buf_, sizeof buf_, "/proc/self/fd/%d", fd); }
  const char* c_str() const { return buf_; }

 private:
  char buf_[32];
};

}  // namespace vortle::platform
