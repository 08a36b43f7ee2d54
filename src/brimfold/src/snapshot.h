// Describing a file at the start of an operation and asking, before each commit, whether the
// path still matches. The status fields catch changes to data, identity, owner and mode; the
// fingerprint covers the extended attributes and the ACL, which can change without them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "brimfold/src/error.h"
#include "platform/file.h"
#include "platform/stat.h"

namespace vortle::brimfold {

struct Timespec64 {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const Timespec64&, const Timespec64&) = default;
};

struct FileSnapshot {
  Timespec64 ctime;
  Timespec64 mtime;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t flags = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t fingerprint = 0;

  // device, inode, size, mode, flags, uid, gid and mtime (not ctime, not fingerprint).
  bool same_status(const FileSnapshot& o) const {
    return device == o.device && inode == o.inode && size == o.size && mode == o.mode &&
           flags == o.flags && uid == o.uid && gid == o.gid && mtime == o.mtime;
  }
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// The status fields of a stat answer; fingerprint 0.
FileSnapshot snapshot_from_stat(const platform::Stat& st);

// SipHash-1-3 (zero key) over every extended attribute (names sorted, values up to 64 KiB, larger
// ones by size alone) and the ACL text. Links are not followed.
IoResult<std::uint64_t> metadata_fingerprint(const std::string& path);
// The same through the descriptor of a file held open (the whole file's). `mode`, when given, is
// the file's st_mode as the caller has just read it through the descriptor.
IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, std::optional<mode_t> mode = std::nullopt);
// The same with the file's status (fstat of the descriptor) read in the same pass, into `status`.
IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, platform::Stat& status);
// The same from the Linux status of the descriptor that the caller has just read (`system`).
IoResult<std::uint64_t> metadata_fingerprint_fd(int fd, const struct ::stat& system);
// The same for the file a read-only handle opened a moment ago: from the status and the names of
// attributes that its open read.
IoResult<std::uint64_t> metadata_fingerprint_of(const platform::File& file);

// Whether the object at `path` still matches the snapshot; the fingerprint is only computed when
// the ctime moved. On a match, `seen` (when given) gets the path's status that the answer rests
// on, for a caller that needs no newer look.
IoResult<bool> is_unchanged(const FileSnapshot& snapshot, const std::string& path,
                            platform::Stat* seen = nullptr);

}  // namespace vortle::brimfold
