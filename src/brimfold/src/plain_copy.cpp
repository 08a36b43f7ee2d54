#include "brimfold/src/plain_copy.h"

#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brimfold/src/fsops.h"
#include "platform/flush.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

// One decoded chunk at a time: each write to the copy also reads its state, so small blocks cost
// calls the bytes do not need.
constexpr std::size_t kCopyBlock = 1 << 16;
constexpr std::size_t kReadBackBlock = 1 << 16;

std::unexpected<IoError> invalid(std::string text) {
  return std::unexpected(IoError::message(IoErrorKind::InvalidData, std::move(text)));
}

// The proof on the copy's status and the names of its attributes: a plain file of the copy's
// length with the file's other flags, and neither attribute of the form.
IoResult<void> prove(const IoResult<platform::Stat>& st, const std::vector<std::string>& names,
                     const StagedClone& target, const PlainCopy& copy) {
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || (st->st_flags & platform::UF_COMPRESSED) != 0)
    return invalid("the decompressed copy is still flagged compressed");
  if (st->st_flags != (target.snapshot.flags & ~platform::UF_COMPRESSED))
    return invalid("the decompressed copy lost the file's flags");
  if (static_cast<std::uint64_t>(st->st_size) != copy.length)
    return invalid("the decompressed copy has " + std::to_string(st->st_size) + " bytes, not " +
                   std::to_string(copy.length));
  const auto has = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (has(platform::XATTR_RESOURCEFORK_NAME))
    return invalid("the decompressed copy still has a resource fork");
  if (has(platform::XATTR_DECMPFS_NAME))
    return invalid("the decompressed copy still has a decmpfs attribute");
  return {};
}

// The attribute names of the file open at `fd`, the form's included.
IoResult<std::vector<std::string>> attribute_names_fd(int fd) {
  std::vector<char> buf(1024);
  for (int attempt = 0;; ++attempt) {
    auto n = platform::flistxattr(fd, buf.data(), buf.size(), platform::XATTR_SHOWCOMPRESSION);
    if (!n && n.error() == ERANGE && attempt < 3) {
      auto need = platform::flistxattr(fd, nullptr, 0, platform::XATTR_SHOWCOMPRESSION);
      if (!need) return os_err(need.error());
      buf.resize(*need + 1);
      continue;
    }
    if (!n) return os_err(n.error());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < *n;) {
      const std::size_t len = ::strnlen(buf.data() + i, *n - i);
      if (len > 0) names.emplace_back(buf.data() + i, len);
      i += len + 1;
    }
    return names;
  }
}

// The bytes of the filled copy, read back from the start, against what was written.
IoResult<void> read_back_matches(platform::File& file, const PlainCopy& copy) {
  if (file.kind() != platform::File::Kind::Data)
    return invalid("the decompressed copy did not open as a plain file");
  std::vector<std::uint8_t> buf(kReadBackBlock);
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  for (;;) {
    auto n = file.pread(buf.data(), buf.size(), length);
    if (!n) {
      if (n.error() == EINTR) continue;
      return os_err(n.error());
    }
    if (*n == 0) break;
    crc = libdeflate_crc32(crc, buf.data(), *n);
    length += *n;
  }
  if (length != copy.length || crc != copy.crc)
    return invalid("the decompressed copy did not read back as written");
  return {};
}

}  // namespace

IoResult<PlainCopy> copy_plain(const StagedClone& reader, const StagedClone& target, bool check) {
  auto in = open_path(reader.staged_path, O_RDONLY | O_NOFOLLOW);
  if (!in) return std::unexpected(in.error());
  // Read as a plain file, a compressed clone is its empty data fork.
  if (in->kind() != platform::File::Kind::Decompressed)
    return invalid("the staged copy did not open as a compressed file");
  // What the open read: the reader is the staging's own clone, which nothing else writes.
  auto ist =
      in->status_at_open() ? platform::Result<platform::Stat>(*in->status_at_open()) : in->fstat();
  if (!ist) return os_err(ist.error());
  if (ist->st_size != reader.snapshot.size)
    return invalid("the staged copy's size is not the compressed file's size");
  const auto length = static_cast<std::uint64_t>(ist->st_size);

  // Opened for writing with O_TRUNC, a compressed file loses its form (the compressed flag, its
  // other flags kept, the fork and the decmpfs attribute); any failure there fails the open, and
  // the proof below reads what is really left. Opened for reading as well: the copy is read back
  // through the same descriptor before the times are put back, so that the read-back leaves the
  // access time alone.
  auto out = open_path(target.staged_path, O_RDWR | O_TRUNC | O_NOFOLLOW);
  if (!out) return std::unexpected(out.error());
  if (auto r = out->ftruncate(length); !r) return os_err(r.error());

  PlainCopy copy;
  std::vector<std::uint8_t> block(kCopyBlock);
  std::uint8_t* buf = block.data();
  for (;;) {
    auto n = in->read(buf, block.size());
    if (!n) {
      if (n.error() == EINTR) continue;
      return os_err(n.error());
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      auto w = out->write(buf + done, *n - done);
      if (!w) {
        if (w.error() == EINTR) continue;
        return os_err(w.error());
      }
      if (*w == 0)
        return std::unexpected(
            IoError::message(IoErrorKind::Other, "failed to write whole buffer"));
      done += *w;
    }
    copy.crc = libdeflate_crc32(copy.crc, buf, *n);
    copy.length += *n;
  }
  // Written out beside the proof's reading, so that the flush before the swap waits for less.
  platform::start_writeback(out->native_handle());
  if (copy.length != length)
    return invalid("the decompressed data ended after " + std::to_string(copy.length) + " of " +
                   std::to_string(length) + " bytes");
  if (check) {
    if (auto r = read_back_matches(*out, copy); !r) return std::unexpected(r.error());
    // Read afresh through the descriptor, not from what the handle keeps; one listing of the
    // names tells whether either attribute of the form is left.
    const int fd = out->native_handle();
    auto names = attribute_names_fd(fd);
    if (!names) return std::unexpected(names.error());
    if (auto r = prove(fstat_fd(fd), *names, target, copy); !r) return std::unexpected(r.error());
  }
  if (auto r = set_file_times(*out, target.times.atime, target.times.mtime); !r)
    return std::unexpected(r.error());
  if (auto r = out->close(); !r) return os_err(r.error());
  return copy;
}

}  // namespace vortle::brimfold
