// The twelve counters of a walk, per root and in total. Their names are also their JSON keys.
#pragma once

#include <cstdint>

namespace vortle::scan {

struct ScanCounters {
  std::uint64_t files = 0;             // regular files counted (a multiply linked file once)
  std::uint64_t bytes = 0;             // allocated bytes of those files (st_blocks * 512)
  std::uint64_t logicalBytes = 0;      // their logical sizes (st_size)
  std::uint64_t jpegFiles = 0;         // counted files with extension jpg or jpeg, any case
  std::uint64_t jpegBytes = 0;         // allocated bytes of those
  std::uint64_t linkedFiles = 0;       // counted files with two or more links
  std::uint64_t extraLinks = 0;        // further links of files already counted
  std::uint64_t symlinks = 0;          // symbolic links met in folders
  std::uint64_t privacyBlocked = 0;    // EPERM
  std::uint64_t permissionDenied = 0;  // other permission-denied errors (EACCES)
  std::uint64_t vanished = 0;          // not found: an entry disappeared during the walk
  std::uint64_t otherErrors = 0;

  // The progress "errors" figure; a vanished entry is not an error the user can act on.
  std::uint64_t error_count() const { return privacyBlocked + permissionDenied + otherErrors; }

  ScanCounters& operator+=(const ScanCounters& o) {
    files += o.files;
    bytes += o.bytes;
    logicalBytes += o.logicalBytes;
    jpegFiles += o.jpegFiles;
    jpegBytes += o.jpegBytes;
    linkedFiles += o.linkedFiles;
    extraLinks += o.extraLinks;
    symlinks += o.symlinks;
    privacyBlocked += o.privacyBlocked;
    permissionDenied += o.permissionDenied;
    vanished += o.vanished;
    otherErrors += o.otherErrors;
    return *this;
  }
  bool operator==(const ScanCounters&) const = default;
};

}  // namespace vortle::scan
