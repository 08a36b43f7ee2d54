#include "updates/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "updates/shown_text.h"

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// True when the relative `name` stays inside its folder: no root, no "..".
bool contained(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory())
    return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// A symbolic link must name a place inside the archive's own folder. Any ".." is refused: through
// another link it could climb higher than it seems.
bool link_contained(const fs::path& target) {
  return contained(target.lexically_normal()) && contained(target);
}

// Why libarchive could not write: the system's error when there is one, else its own words.
std::string write_failure(archive* out, const std::filesystem::path& name) {
  const int err = archive_errno(out);
  const char* own = archive_error_string(out);
  const std::string why = err > 0 ? std::strerror(err) : (own != nullptr ? own : "unknown error");
  return "The update could not be unpacked: " + why + ": " + shown_text(name.string());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What the new program may carry of its packed mode: the owner can always change and remove it
// (and enter a folder), nothing runs with another identity, nobody else can write it.
mode_t safe_mode(mode_t packed, bool folder) {
  mode_t mode = (packed & 07777) | S_IWUSR;
  if (folder) mode |= S_IRWXU;
  return mode & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_file, const fs::path& dest,
                                                const UnpackLimits& limits,
                                                const std::atomic<bool>* stop) {
  std::error_code ec;
  const std::uint64_t packed = fs::file_size(archive_file, ec);
  if (ec) return std::unexpected("The update archive cannot be read: " + ec.message());
  struct statvfs vfs {};
  if (::statvfs(dest.c_str(), &vfs) != 0) {
    return std::unexpected(std::string("The free space beside the program cannot be read: ") +
                           std::strerror(errno));
  }
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const std::uint64_t by_ratio = saturating_add(
      limits.ratio != 0 && packed > UINT64_MAX / limits.ratio ? UINT64_MAX : packed * limits.ratio,
      limits.allowance);
  const std::uint64_t by_space = free_bytes > limits.reserve ? free_bytes - limits.reserve : 0;
  const std::uint64_t budget = std::min(by_ratio, by_space);
  std::uint64_t used = 0;
  // The refusal when `more` bytes for `name` would pass the budget.
  auto over_budget = [&](std::uint64_t more, const fs::path& name) -> std::optional<std::string> {
    if (more <= budget - used) return std::nullopt;
    if (by_space < by_ratio && saturating_add(used, more) > by_space) {
      return "The update does not fit in the free space beside the program (" +
             std::to_string(free_bytes) + " bytes free, " + std::to_string(limits.reserve >> 20) +
             " MiB of them kept free): " + shown_text(name.string());
    }
    return "The update archive unpacks to more than its limit of " + std::to_string(by_ratio) +
           " bytes (" + std::to_string(limits.ratio) + " times the archive's size plus " +
           std::to_string(limits.allowance >> 20) + " MiB): " + shown_text(name.string());
  };

  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  // libarchive's own guards as a second line behind the checks below (names are checked, then
  // made absolute under `dest`, so its absolute-path guard cannot be used).
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(std::string("The update archive cannot be read: ") +
                           archive_error_string(in.get()));
  }
  std::uint64_t entries = 0;   // every header read, for the bound
  std::uint64_t unpacked = 0;  // the entries written
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return std::unexpected(std::string("The update archive is damaged: ") +
                             archive_error_string(in.get()));
    }
    if (stop != nullptr && stop->load()) return std::unexpected("The unpacking was stopped");
    if (++entries > limits.max_entries) {
      return std::unexpected("The update archive holds more than " +
                             std::to_string(limits.max_entries) + " entries");
    }
    const char* raw = archive_entry_pathname(entry);
    fs::path name = raw != nullptr ? fs::path(raw).lexically_normal() : fs::path();
    if (name == "." || name == "./") continue;
    if (!contained(name)) {
      return std::unexpected("The update archive holds an entry outside its folder: " +
                             shown_text(raw ? raw : ""));
    }
    // A hard link carries the type of no file of its own: it is known by its target.
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      fs::path h = fs::path(hard).lexically_normal();
      if (!contained(h)) {
        return std::unexpected("The update archive holds a hard link leading outside its folder: " +
                               shown_text(name.string()));
      }
      archive_entry_set_hardlink(entry, (dest / h).c_str());
    } else {
      auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return std::unexpected("The update archive holds a special file: " +
                               shown_text(name.string()));
      }
      if (const char* target = archive_entry_symlink(entry);
          target != nullptr && !link_contained(target)) {
        return std::unexpected("The update archive holds a link leading outside its folder: " +
                               shown_text(name.string()));
      }
    }
    if (archive_entry_sparse_count(entry) > 0)
      return std::unexpected("The update archive holds a sparse file: " +
                             shown_text(name.string()));
    const std::uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                       ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                       : 0;
    if (auto refused = over_budget(declared, name)) return std::unexpected(*refused);
    archive_entry_set_perm(
        entry, safe_mode(archive_entry_perm(entry), archive_entry_filetype(entry) == AE_IFDIR));
    archive_entry_set_pathname(entry, (dest / name).c_str());
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(write_failure(out.get(), name));
    const void* block;
    size_t size;
    la_int64_t offset;
    std::uint64_t written = 0;
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // Blocks follow each other without a gap unless the entry has holes.
      if (offset < 0 || static_cast<std::uint64_t>(offset) != written)
        return std::unexpected("The update archive holds a sparse file: " +
                               shown_text(name.string()));
      if (auto refused = over_budget(size, name)) return std::unexpected(*refused);
      if (stop != nullptr && stop->load()) return std::unexpected("The unpacking was stopped");
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return std::unexpected(write_failure(out.get(), name));
      written += size;
      used += size;
    }
    if (rc != ARCHIVE_EOF) {
      return std::unexpected(std::string("The update archive is damaged: ") +
                             archive_error_string(in.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(write_failure(out.get(), name));
    ++unpacked;
  }
  if (unpacked == 0) return std::unexpected("The update archive is empty");
  return {};
}

}  // namespace vortle::updates
