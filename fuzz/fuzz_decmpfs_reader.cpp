// The reader of compressed files as a whole: header, form (inline or resource fork), chunk
// table and chunk decoding, through a real file and its attributes.
//
// Input: one byte of switches (bit 0: the file has a resource fork), a 16-bit little-endian
// length L, L bytes of the decmpfs attribute, and the rest as the file's contents (the fork
// starts at offset 0, as in every compressed file). Seeds (fuzz/seeds/fuzz_decmpfs_reader) are
// files the engine compressed, in this layout.
//
// Besides not crashing, reads must agree: the bytes of a read across chunk boundaries at an odd
// offset equal those of the reads in order.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/decmpfs_reader.h"
#include "platform/inode_state.h"
#include "platform/state_attr.h"

namespace {

using vortle::platform::CompressedReader;
namespace detail = vortle::platform::detail;

constexpr std::uint64_t kChunk = 65536;
constexpr std::uint64_t kReadLimit = 8 * kChunk;  // bounds the work of one input

int g_fd = -1;

// False when the file system cannot hold the attribute (ext4 keeps about 4 KB of them): such an
// input cannot exist as a file.
bool write_file(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(g_fd, 0) != 0) std::abort();
  std::size_t at = 3;
  std::size_t attr_len = size >= 3 ? (data[1] | (data[2] << 8)) : 0;
  if (at > size) at = size;
  if (attr_len > size - at) attr_len = size - at;
  const std::uint8_t* attr = data + at;
  const std::uint8_t* fork = attr + attr_len;
  const std::size_t fork_len = size - at - attr_len;
  if (fork_len > 0 && ::pwrite(g_fd, fork, fork_len, 0) != static_cast<ssize_t>(fork_len))
    std::abort();
  const detail::Target t = detail::Target::of_fd(g_fd);
  // The state as the engine leaves it: a fork from offset 0 when asked for, and the header
  // wherever the layout keeps one of its length.
  detail::State state;
  if (size >= 1 && (data[0] & 1) != 0) state.fork = detail::ForkPlace{0, 0};
  if (!detail::write_state(t, state)) std::abort();
  (void)detail::remove_decmpfs(t);
  if (size >= 3) {
    auto set = detail::write_decmpfs(t, std::span<const std::uint8_t>(attr, attr_len), 0);
    if (!set) {
      if (set.error() == E2BIG || set.error() == ENOSPC) return false;
      std::abort();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/vortle-fuzz-reader-" + std::to_string(::getpid());
  g_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (g_fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  ::unlink(path.c_str());  // the descriptor keeps the file; nothing is left behind
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!write_file(data, size)) return 0;
  auto reader = CompressedReader::open(g_fd);
  if (!reader) return 0;
  CompressedReader& r = **reader;
  const std::uint64_t total = r.size() < kReadLimit ? r.size() : kReadLimit;

  // In order, one chunk at a time.
  std::vector<std::uint8_t> whole(static_cast<std::size_t>(total));
  std::uint64_t got = 0;
  while (got < total) {
    auto n = r.pread(whole.data() + got,
                     static_cast<std::size_t>(total - got < kChunk ? total - got : kChunk), got);
    if (!n || *n == 0) break;
    if (*n > total - got) __builtin_trap();
    got += *n;
  }
  if (got != total || total < 2) return 0;

  // Across chunk boundaries, from an odd offset: the same bytes.
  const std::uint64_t offset = (size * 7919) % (total - 1) | 1;
  if (offset >= total) return 0;
  std::vector<std::uint8_t> part(static_cast<std::size_t>(total - offset));
  auto n = r.pread(part.data(), part.size(), offset);
  if (!n || *n != part.size() || std::memcmp(part.data(), whole.data() + offset, part.size()) != 0)
    __builtin_trap();
  // Past the end: nothing.
  std::uint8_t byte = 0;
  auto end = r.pread(&byte, 1, r.size());
  if (end && *end != 0) __builtin_trap();
  return 0;
}
