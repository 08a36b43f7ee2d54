#include "images/jxl.h"

#include <cstdint>
#include <cstring>

#include "platform/file.h"

namespace vortle::images {

namespace {

constexpr unsigned char kContainerSignature[12] = {0x00, 0x00, 0x00, 0x0C, 'J',  'X',
                                                   'L',  ' ',  0x0D, 0x0A, 0x87, 0x0A};
// A container of more boxes than this is not one that cjxl wrote.
constexpr int kMaxBoxes = 4096;

std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly n bytes at offset; false at the end of the file.
std::expected<bool, int> read_at(platform::File& f, unsigned char* buf, std::size_t n,
                                 std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    auto r = f.pread(buf + got, n - got, offset + got);
    if (!r) {
      if (r.error() == EINTR) continue;
      return std::unexpected(r.error());
    }
    if (*r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

std::expected<bool, OsError> has_jpeg_reconstruction(const std::string& path) {
  auto f = platform::open(path.c_str(), O_RDONLY);
  if (!f) return std::unexpected(qos::os_error(f.error()));
  auto st = f->fstat();
  if (!st) return std::unexpected(qos::os_error(st.error()));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  unsigned char head[16];
  auto ok = read_at(*f, head, sizeof kContainerSignature, 0);
  if (!ok) return std::unexpected(qos::os_error(ok.error()));
  if (!*ok || std::memcmp(head, kContainerSignature, sizeof kContainerSignature) != 0) return false;
  std::uint64_t offset = sizeof kContainerSignature;
  for (int boxes = 0; boxes < kMaxBoxes && offset + 8 <= size; ++boxes) {
    ok = read_at(*f, head, 8, offset);
    if (!ok) return std::unexpected(qos::os_error(ok.error()));
    if (!*ok) return false;
    std::uint64_t box = be(head, 4);
    std::uint64_t header = 8;
    if (box == 1) {
      ok = read_at(*f, head + 8, 8, offset + 8);
      if (!ok) return std::unexpected(qos::os_error(ok.error()));
      if (!*ok) return false;
      box = be(head + 8, 8);
      header = 16;
    } else if (box == 0) {
      box = size - offset;  // runs to the end of the file
    }
    if (std::memcmp(head + 4, "jbrd", 4) == 0) return true;
    if (std::memcmp(head + 4, "brob", 4) == 0) {
      unsigned char inner[4];
      ok = read_at(*f, inner, 4, offset + header);
      if (!ok) return std::unexpected(qos::os_error(ok.error()));
      if (*ok && std::memcmp(inner, "jbrd", 4) == 0) return true;
    }
    if (box < header || box > size - offset) return false;
    offset += box;
  }
  return false;
}

}  // namespace vortle::images
