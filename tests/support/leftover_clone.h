// Staging files as a killed operation leaves them, for the sweep tests.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace test_support {

// Gives the file at `path` the name the engine gives a clone it makes: `path` with "." and the
// file's own inode number added. Answers the new path ("" when the file cannot be renamed).
inline std::string name_as_clone(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  const std::string named = path + "." + std::to_string(st.st_ino);
  return std::rename(path.c_str(), named.c_str()) == 0 ? named : "";
}

}  // namespace test_support
