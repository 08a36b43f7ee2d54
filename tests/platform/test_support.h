// Shared by the platform tests: a fresh private folder per test, and small file helpers that go
// straight to Linux (so a test checks the stand-in against the raw inode, not against itself).
#pragma once

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/format.h"
#include "platform/xattr.h"

namespace vortle::platform::test {

// Reads the stored form's attributes as they are, without following a link.
inline constexpr int kShow = XATTR_NOFOLLOW | XATTR_SHOWCOMPRESSION;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/vortle-platform-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Compressible text-like bytes.
inline std::vector<std::uint8_t> text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v;
  while (v.size() < n) {
    const char* w = words[rng() % 6];
    for (const char* p = w; *p && v.size() < n; ++p) v.push_back(static_cast<std::uint8_t>(*p));
  }
  return v;
}

inline void write_raw(const std::string& path, const std::vector<std::uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The file's whole Linux contents, as another program sees them.
inline std::vector<std::uint8_t> read_raw(const std::string& path) {
  std::vector<std::uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

inline void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_le64(std::vector<std::uint8_t>& v, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void put_be16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}

// One chunk as the engine stores it under zlib: the zlib stream, or the raw chunk when that is
// not shorter.
inline std::vector<std::uint8_t> zlib_chunk(const std::uint8_t* p, std::size_t n) {
  namespace fmt = brimfold::format;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c, n));
  out.resize(libdeflate_zlib_compress(c, p, n, out.data(), out.size()));
  libdeflate_free_compressor(c);
  if (out.size() >= n) out = *fmt::raw_chunk(fmt::kTagZlib, std::span(p, n));
  return out;
}

// A zlib resource-fork form of `data`, built in memory: the fork's bytes and the 16-byte header.
struct ForkBytes {
  std::vector<std::uint8_t> fork;
  std::vector<std::uint8_t> header;
};
inline ForkBytes zlib_fork_form(const std::vector<std::uint8_t>& data) {
  namespace fmt = brimfold::format;
  const std::uint64_t count = fmt::chunk_count(data.size());
  ForkBytes out;
  out.fork.resize(static_cast<std::size_t>(fmt::chunk_data_start(true, count)));
  std::vector<std::uint32_t> lengths;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto c = zlib_chunk(data.data() + i * fmt::kChunkSize, fmt::chunk_length(data.size(), i));
    out.fork.insert(out.fork.end(), c.begin(), c.end());
    lengths.push_back(static_cast<std::uint32_t>(c.size()));
  }
  const auto table = *fmt::build_fork_table(true, lengths);
  std::copy(table.begin(), table.end(), out.fork.begin());
  const auto map = fmt::zlib_resource_map();
  out.fork.insert(out.fork.end(), map.begin(), map.end());
  const auto h = *fmt::build_fork_header(fmt::kTagZlib, data.size());
  out.header.assign(h.begin(), h.end());
  return out;
}

// A compressed file as earlier versions wrote it: contents = the fork, and three attributes
// (the flags, the fork's place at offset 0, the decmpfs header), written straight to Linux.
inline void write_old_layout_file(const std::string& path, const ForkBytes& form,
                                  std::uint32_t flags) {
  write_raw(path, form.fork);
  std::uint8_t place[16] = {};  // offset 0, data fork 0
  std::uint8_t f[4];
  for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(flags >> (8 * i));
  if (::lsetxattr(path.c_str(), "user.com.apple.decmpfs", form.header.data(), form.header.size(),
                  0) != 0 ||
      ::lsetxattr(path.c_str(), "user.vortle.rsrc", place, sizeof place, 0) != 0 ||
      ::lsetxattr(path.c_str(), "user.vortle.flags", f, sizeof f, 0) != 0) {
    std::abort();
  }
}

// The file's raw Linux attribute names, sorted.
inline std::vector<std::string> raw_attr_names(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::llistxattr(path.c_str(), buf, sizeof buf);
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n;) {
    out.emplace_back(buf + i);
    i += static_cast<ssize_t>(out.back().size()) + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vortle::platform::test
