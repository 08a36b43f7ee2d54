/*
 * Builds, writes, reads and recognises a fixed 16-byte record at the end of a file that stores an
 * extension. Writing goes through the caller's descriptor, which is used up; reading opens the
 * path itself, seeks to the last 16 bytes and passes them to the parser. A missing or malformed
 * record is an empty result, while a failed system call is an error.
 */
#include "images/trailer.h"

#include <unistd.h>

#include <cstring>

#include "platform/file.h"

namespace vortle::images {

namespace {
constexpr char kMagic[] = "VL_EXT:";  // 7 bytes
}

std::array<unsigned char, kTrailerSize> build_extension_marker(std::string_view extension) {
  std::array<unsigned char, kTrailerSize> t{};
  std::memcpy(t.data() + 5, kMagic, 7);
  // "jpeg" fills bytes 12 to 15; "jpg" leaves byte 15 at the zero the array started with.
  const std::size_t n = extension.size() < 4 ? extension.size() : 4;
  std::memcpy(t.data() + 12, extension.data(), n);
  return t;
}

std::expected<void, OsError> write_extension_marker(int fd, std::string_view extension) {
  const auto t = build_extension_marker(extension);
  std::size_t done = 0;
  int err = 0;
  while (done < t.size()) {
    const ssize_t n = ::write(fd, t.data() + done, t.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so EIO stands for it and the loop cannot spin; errno
      // is copied here before the close can change it.
      err = n < 0 ? errno : EIO;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(qos::os_error(err));
  return {};
}

std::optional<std::string> parse_extension_marker(const unsigned char* t) {
  for (int i = 0; i < 5; ++i) {
    if (t[i] != 0) return std::nullopt;
  }
  if (std::memcmp(t + 5, kMagic, 7) != 0) return std::nullopt;
  // All four bytes are taken first and the padding goes afterwards: "JPG" and a zero byte become
  // "JPG", which keeps its case.
  std::string ext = utf8_lossy(std::string_view(reinterpret_cast<const char*>(t + 12), 4));
  while (!ext.empty() && ext.back() == '\0') ext.pop_back();
  if (equals_ignore_ascii_case(ext, "jpg") || equals_ignore_ascii_case(ext, "jpeg") ||
      equals_ignore_ascii_case(ext, "png")) {
    return ext;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, OsError> read_extension_marker(const std::string& path) {
  auto f = platform::open(path.c_str(), O_RDONLY);
  if (!f) return std::unexpected(qos::os_error(f.error()));
  auto st = f->fstat();
  if (!st) return std::unexpected(qos::os_error(st.error()));
  // Seeking 16 bytes back in a shorter file would fail, so a file of 15 bytes counts as having no
  // trailer; one of exactly 16 is read.
  if (st->st_size < static_cast<std::int64_t>(kTrailerSize)) return std::optional<std::string>();
  auto pos = f->lseek(-static_cast<std::int64_t>(kTrailerSize), SEEK_END);
  if (!pos) return std::unexpected(qos::os_error(pos.error()));
  unsigned char t[kTrailerSize];
  std::size_t got = 0;
  while (got < kTrailerSize) {
    auto n = f->read(t + got, kTrailerSize - got);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(qos::os_error(n.error()));
    }
    if (*n == 0) return std::unexpected(qos::os_error(EIO));  // ended before 16 bytes
    got += *n;
  }
  return parse_extension_marker(t);
}

}  // namespace vortle::images
