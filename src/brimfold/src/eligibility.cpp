#include "brimfold/src/eligibility.h"

#include <sys/stat.h>
#include <time.h>

#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "format/format.h"
#include "platform/attrlist.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace vortle::brimfold {

namespace {

std::uint8_t code(SkipReason r) { return static_cast<std::uint8_t>(r); }

// Policy 1: a compressed file stays when its type is of the family of one of the candidates. An
// unreadable or unrecognised header lets it be recompressed.
bool compressed_by_candidate_family(const std::string& path, const EngineOptions& options) {
  auto attr = read_xattr(path, platform::XATTR_DECMPFS_NAME);
  if (!attr) return false;
  auto tag = format::recognise(*attr);
  if (!tag) return false;
  auto type = format::inline_type(*tag);
  for (const Algorithm& a : options.candidates)
    if (format::inline_type(a.tag_byte()) == type) return true;
  return false;
}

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

IoResult<std::uint8_t> classify_file(const std::string& path, const platform::Stat& st,
                                     const EngineOptions& options) {
  if (S_ISLNK(st.st_mode)) return code(SkipReason::Symlink);

  const bool compressed = (st.st_flags & platform::UF_COMPRESSED) != 0;
  if (compressed) {
    if (options.recompress_policy == 0) return code(SkipReason::AlreadyCompressed);
    if (options.recompress_policy == 1 && compressed_by_candidate_family(path, options))
      return code(SkipReason::AlreadyCompressed);
  }
  if (st.st_nlink >= 2) return code(SkipReason::HardLinked);
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return code(SkipReason::SetIdBits);

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!compressed) {
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 < size) return code(SkipReason::Sparse);
    // Whatever the size: a small file's inline form has no room for a fork of its own, and a
    // restore would drop it. Only the fork's length matters; it is asked without reading it.
    auto fork = xattr_length(path, platform::XATTR_RESOURCEFORK_NAME);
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
  if (options.clone_aware) {
    auto flags = read_cmnext_attr(path, platform::ATTR_CMNEXT_EXT_FLAGS);
    if (!flags) return std::unexpected(flags.error());
    if (*flags && (**flags & platform::EF_SHARES_ALL_BLOCKS) != 0)
      return code(SkipReason::SharedBlocks);
  }
  if (options.check_open_files && is_file_open(path)) return code(SkipReason::InUse);
  return kEligible;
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

IoResult<ShareState> clone_share_state(const std::string& path) {
  auto flags = read_cmnext_attr(path, platform::ATTR_CMNEXT_EXT_FLAGS);
  if (!flags) return std::unexpected(flags.error());
  if (!*flags) return ShareState{};
  if ((**flags & platform::EF_SHARES_ALL_BLOCKS) != 0)
    return ShareState{ShareState::Kind::AllShared};
  if ((**flags & platform::EF_MAY_SHARE_BLOCKS) == 0) return ShareState{};
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  if ((st->st_flags & platform::UF_COMPRESSED) != 0) return ShareState{};
  auto priv = read_cmnext_attr(path, platform::ATTR_CMNEXT_PRIVATESIZE);
  if (!priv) return std::unexpected(priv.error());
  if (!*priv) return ShareState{};
  if (**priv == 0) return ShareState{ShareState::Kind::AllShared};
  if (**priv < static_cast<std::uint64_t>(st->st_blocks) * 512)
    return ShareState{ShareState::Kind::PartlyShared, **priv};
  return ShareState{};
}

}  // namespace vortle::brimfold
