/*
 * Fills a buffer with an exact byte range through repeated positioned reads, and gives up as soon
 * as the range cannot be completed.
 */
#include "estimate/est_core_read.h"

#include <cerrno>

#include "platform/file.h"

namespace vortle::estimate {

std::optional<std::vector<std::uint8_t>> read_file_range(const std::string& path,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) {
  // c_str() would end at the embedded NUL and open a different path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto file = platform::open(path.c_str(), O_RDONLY);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> buffer(length);
  constexpr std::uint64_t kMaxRead = 0x7FFFFFFF;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t want = std::min(length - done, kMaxRead);
    auto got = file->pread(buffer.data() + done, want, offset + done);
    if (!got) {
      // `done` is unchanged, so the same bytes are requested again.
      if (got.error() == EINTR) continue;
      return std::nullopt;
    }
    if (*got == 0) return std::nullopt;  // the file ends before the range does
    // A short read only advances the position; the loop asks for the rest.
    done += *got;
  }
  return buffer;
}

}  // namespace vortle::estimate
