#include "brimfold/src/eligibility.h"

#include <sys/stat.h>
#include <time.h>

#include <functional>

#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "format/format.h"
#include "platform/attrlist.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

std::uint8_t code(SkipReason r) { return static_cast<std::uint8_t>(r); }

bool younger_than(const timespec& mtime, const Duration& min_age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (now.tv_sec > mtime.tv_sec || (now.tv_sec == mtime.tv_sec && now.tv_nsec >= mtime.tv_nsec)) {
    std::int64_t s = now.tv_sec - mtime.tv_sec;
    std::int64_t ns = now.tv_nsec - mtime.tv_nsec;
    if (ns < 0) {
      ns += 1000000000;
      --s;
    }
    secs = static_cast<std::uint64_t>(s);
    nanos = static_cast<std::uint32_t>(ns);
  }
  if (secs != min_age.secs) return secs < min_age.secs;
  return nanos < min_age.nanos;
}

}  // namespace

bool extension_listed(std::string_view extension, const std::vector<std::string>& list) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& entry : list) {
    if (entry.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < entry.size() && same; ++i)
      same = lower(entry[i]) == lower(extension[i]);
    if (same) return true;
  }
  return false;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  while (!path.empty()) {
    // The last component, ignoring trailing separators and "." components.
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
  }
  return std::nullopt;
}

IoResult<std::uint8_t> classify_file(const std::string& path, const EngineOptions& options) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  return classify_file(path, *st, options);
}

namespace {

// How the rules below read what the status does not say: through the path, or through the
// descriptor of a file the caller holds open.
// A rule that needs the file itself stops a look by status alone with this code.
constexpr std::uint8_t kNeedsFile = 0xFE;

struct Look {
  bool status_only = false;
  std::function<IoResult<std::vector<std::uint8_t>>(const char*)> attribute;
  std::function<IoResult<std::uint64_t>(const char*)> attribute_length;
  std::function<IoResult<std::optional<std::uint64_t>>(std::uint32_t)> cmnext;
  std::function<bool()> open_for_writing;
};

// Policy 1: a compressed file stays when its type is of the family of one of the candidates. An
// unreadable or unrecognised header lets it be recompressed.
bool compressed_by_candidate_family(const Look& look, const EngineOptions& options) {
  auto attr = look.attribute(platform::XATTR_DECMPFS_NAME);
  if (!attr) return false;
  auto tag = format::recognise(*attr);
  if (!tag) return false;
  auto type = format::inline_type(*tag);
  for (const Algorithm& a : options.candidates)
    if (format::inline_type(a.tag_byte()) == type) return true;
  return false;
}

IoResult<std::uint8_t> classify(const std::string& path, const platform::Stat& st,
                                const EngineOptions& options, const Look& look) {
  if (S_ISLNK(st.st_mode)) return code(SkipReason::Symlink);

  const bool compressed = (st.st_flags & platform::UF_COMPRESSED) != 0;
  if (compressed) {
    if (options.recompress_policy == 0) return code(SkipReason::AlreadyCompressed);
    if (options.recompress_policy == 1) {
      if (look.status_only) return kNeedsFile;
      if (compressed_by_candidate_family(look, options)) return code(SkipReason::AlreadyCompressed);
    }
  }
  if (st.st_nlink >= 2) return code(SkipReason::HardLinked);
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return code(SkipReason::SetIdBits);

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!compressed) {
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 < size) return code(SkipReason::Sparse);
    // Whatever the size: a small file's inline form has no room for a fork of its own, and a
    // restore would drop it. Only the fork's length matters; it is asked without reading it.
    if (look.status_only) return kNeedsFile;
    // A fork that could not be looked at may be there: the file is not taken on a guess.
    auto fork = look.attribute_length(platform::XATTR_RESOURCEFORK_NAME);
    if (!fork && fork.error().raw_os_error() != ENOATTR) return std::unexpected(fork.error());
    if (fork && *fork > 0) return code(SkipReason::HasResourceFork);
  }
  const std::uint64_t min_size =
      options.min_size ? *options.min_size : static_cast<std::uint64_t>(st.st_blksize);
  if (size < min_size) return code(SkipReason::TooSmall);
  if (size > options.max_size) return code(SkipReason::TooLarge);
  if (options.min_age && younger_than(st.st_mtimespec, *options.min_age))
    return code(SkipReason::TooRecent);
  if (auto ext = path_extension(path);
      ext && is_valid_utf8(*ext) && extension_listed(*ext, options.excluded_extensions))
    return code(SkipReason::ExcludedExtension);
  if (look.status_only && (options.clone_aware || options.check_open_files)) return kNeedsFile;
  if (options.clone_aware) {
    auto flags = look.cmnext(platform::ATTR_CMNEXT_EXT_FLAGS);
    if (!flags) return std::unexpected(flags.error());
    if (*flags && (**flags & platform::EF_SHARES_ALL_BLOCKS) != 0)
      return code(SkipReason::SharedBlocks);
  }
  if (options.check_open_files && look.open_for_writing()) return code(SkipReason::InUse);
  return kEligible;
}

}  // namespace

IoResult<std::uint8_t> classify_file(const std::string& path, const platform::Stat& st,
                                     const EngineOptions& options) {
  const Look by_path{false, [&](const char* n) { return read_xattr(path, n); },
                     [&](const char* n) { return xattr_length(path, n); },
                     [&](std::uint32_t bit) { return read_cmnext_attr(path, bit); },
                     [&] { return is_file_open(path); }};
  return classify(path, st, options, by_path);
}

std::optional<std::uint8_t> classify_by_status(const std::string& path, const platform::Stat& st,
                                               const EngineOptions& options) {
  Look status_only;
  status_only.status_only = true;
  auto c = classify(path, st, options, status_only);
  if (!c || *c == kNeedsFile) return std::nullopt;
  return *c;
}

IoResult<std::uint8_t> classify_open_file(const std::string& path, const SourceFile& file,
                                          const EngineOptions& options) {
  const int fd = file.file.native_handle();
  // The fork's length comes from the state the handle read when it opened.
  auto length = [&file, fd](const char* n) -> IoResult<std::uint64_t> {
    if (std::string_view(n) != platform::XATTR_RESOURCEFORK_NAME) return xattr_length_fd(fd, n);
    auto len = file.file.resource_fork_length();
    if (!len) return std::unexpected(IoError::from_errno(len.error()));
    return *len;
  };
  // The extent flags are kept for the look at shared blocks after the encoding.
  auto cmnext = [&file](std::uint32_t bit) {
    auto r = read_cmnext_attr_fd(file.file, bit);
    if (r && bit == platform::ATTR_CMNEXT_EXT_FLAGS) file.ext_flags = *r;
    return r;
  };
  const Look by_descriptor{
      false, [fd](const char* n) { return read_xattr_fd(fd, n); }, length, cmnext,
      [fd, &file] { return is_file_open_fd(fd, file.status.st_dev, file.status.st_ino); }};
  return classify(path, file.status, options, by_descriptor);
}

std::uint64_t stored_data_size(const std::string& path, std::uint64_t fallback) {
  auto st = lstat_path(path);
  if (!st || (st->st_flags & platform::UF_COMPRESSED) == 0) return fallback;
  auto decmpfs = xattr_length(path, platform::XATTR_DECMPFS_NAME);
  if (!decmpfs) return fallback;
  // The fork's length alone: reading a fork of gigabytes to count it would be wasted work.
  auto fork = xattr_length(path, platform::XATTR_RESOURCEFORK_NAME);
  return *decmpfs + (fork ? *fork : 0);
}

std::uint64_t stored_data_size(const SourceFile& file) {
  if ((file.status.st_flags & platform::UF_COMPRESSED) == 0) return file.size();
  const int fd = file.file.native_handle();
  auto decmpfs = xattr_length_fd(fd, platform::XATTR_DECMPFS_NAME);
  if (!decmpfs) return file.size();
  auto fork = xattr_length_fd(fd, platform::XATTR_RESOURCEFORK_NAME);
  return *decmpfs + (fork ? *fork : 0);
}

namespace {

// The sharing of a file's blocks from `cmnext` (its extended common attributes) and, asked only
// where blocks may be shared, `status`.
template <class Cmnext, class Status>
IoResult<ShareState> share_state_of(const Cmnext& cmnext, const Status& status) {
  auto flags = cmnext(platform::ATTR_CMNEXT_EXT_FLAGS);
  if (!flags) return std::unexpected(flags.error());
  if (!*flags) return ShareState{};
  if ((**flags & platform::EF_SHARES_ALL_BLOCKS) != 0)
    return ShareState{ShareState::Kind::AllShared};
  if ((**flags & platform::EF_MAY_SHARE_BLOCKS) == 0) return ShareState{};
  auto st = status();
  if (!st) return std::unexpected(st.error());
  if ((st->st_flags & platform::UF_COMPRESSED) != 0) return ShareState{};
  auto priv = cmnext(platform::ATTR_CMNEXT_PRIVATESIZE);
  if (!priv) return std::unexpected(priv.error());
  if (!*priv) return ShareState{};
  if (**priv == 0) return ShareState{ShareState::Kind::AllShared};
  if (**priv < static_cast<std::uint64_t>(st->st_blocks) * 512)
    return ShareState{ShareState::Kind::PartlyShared, **priv};
  return ShareState{};
}

}  // namespace

IoResult<ShareState> clone_share_state(const SourceFile& file) {
  return share_state_of(
      [&file](std::uint32_t bit) -> IoResult<std::optional<std::uint64_t>> {
        if (bit == platform::ATTR_CMNEXT_EXT_FLAGS && file.ext_flags) return *file.ext_flags;
        return read_cmnext_attr_fd(file.file, bit);
      },
      [&] { return IoResult<platform::Stat>(file.status); });
}

IoResult<ShareState> clone_share_state(const std::string& path) {
  return share_state_of([&](std::uint32_t bit) { return read_cmnext_attr(path, bit); },
                        [&] { return lstat_path(path); });
}

}  // namespace vortle::brimfold
